#include "SimulatorSlots.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "CardSimulator.h"
#include "VirtualCard.h"
#include "integration/readers/PcscdCardWait.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"

namespace cardos_test {

namespace sd = zph::platform::scard_double;
using zph::cards::CardDescription;
using zph::cards::CardSimulator;

namespace {

constexpr uint16_t kMf = 0x3F00;
constexpr uint16_t kApplication = 0x5015;
const Bytes kApplicationId{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const std::u16string kDoubleReader = u"Card Reader 0";
const std::u16string kVirtualReader = u"Virtual PCD 00 00";

Bytes privateKeyDer(const zph::test::Pkey& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key.get(), &der);
  Bytes out;
  if (length > 0) out.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The simulator on the in-process reader double.
class DoubleSimulatorSlot : public CardSlot {
 public:
  DoubleSimulatorSlot() {
    sd::install();
    sd::plugReader(kDoubleReader);
  }
  ~DoubleSimulatorSlot() override { sd::uninstall(); }
  void insert(const CardSpec& card) override {
    m_card = std::make_shared<CardSimulator>(describe(card));
    std::shared_ptr<CardSimulator> held = m_card;
    sd::insertCard(kDoubleReader, held->atr(), SCARD_PROTOCOL_T1,
                   [held](const Bytes& apdu) { return held->command(apdu); });
  }
  std::vector<Bytes> sent() override { return sd::sentApdus(kDoubleReader); }
  int openTransactions() override {
    const sd::Counts counts = sd::counts(kDoubleReader);
    return counts.transactionsBegun - counts.transactionsEnded;
  }
  void failNextCommand() override { sd::failNext("transmit", SCARD_E_COMM_DATA_LOST); }
  std::u16string readerName() override { return kDoubleReader; }
  Bytes pin() override {
    ADD_FAILURE() << "the simulator does not tell its PIN; try it instead";
    return {};
  }
  int pinTriesLeft() override { return m_card ? m_card->pinTriesLeft() : -1; }

 private:
  std::shared_ptr<CardSimulator> m_card;
};

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendMessage(int fd, const Bytes& body) {
  Bytes message{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  size_t at = 0;
  while (at < message.size()) {
    const ssize_t put = ::send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<size_t>(put);
  }
  return true;
}

// The simulator in the virtual reader, as VirtualCard puts it there, with the commands it
// received kept for the cases that look at what the token sent.
class PcscdSimulatorSlot : public CardSlot {
 public:
  PcscdSimulatorSlot() {
    EXPECT_TRUE(readers_test::waitForCard(kVirtualReader, false))
        << "pcscd is not serving an empty "
        << std::string(kVirtualReader.begin(), kVirtualReader.end());
  }
  ~PcscdSimulatorSlot() override {
    pull();
    // A check that waited on a transaction returns once the card is gone.
    m_waiting.clear();
  }
  void insert(const CardSpec& card) override {
    pull();
    m_card = std::make_unique<CardSimulator>(describe(card));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(zph::cards::kVpcdPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "no virtual reader: " << std::strerror(errno);
      ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_fd = fd;
    m_link = std::thread(&PcscdSimulatorSlot::serve, this, fd);
    ASSERT_TRUE(readers_test::waitForCard(kVirtualReader, true)) << "pcscd did not see the card";
  }
  std::vector<Bytes> sent() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
  }
  // Another application's transaction on the reader: it has the card at once unless one of
  // ours is still open. The wait is a watchdog, not a timing goal.
  int openTransactions() override {
    auto attempt = std::async(std::launch::async, [] {
      SCARDCONTEXT context = 0;
      LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
      if (rv != SCARD_S_SUCCESS) return rv;
      SCARDHANDLE card = 0;
      DWORD protocol = 0;
      rv = SCardConnectW(context, kVirtualReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx,
                         &card, &protocol);
      if (rv == SCARD_S_SUCCESS) {
        rv = SCardBeginTransaction(card);
        if (rv == SCARD_S_SUCCESS) SCardEndTransaction(card, SCARD_LEAVE_CARD);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
      }
      SCardReleaseContext(context);
      return rv;
    });
    if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      m_waiting.push_back(std::move(attempt));
      return 1;
    }
    const LONG rv = attempt.get();
    EXPECT_EQ(rv, SCARD_S_SUCCESS) << "a second context's transaction";
    return rv == SCARD_S_SUCCESS ? 0 : 1;
  }
  void failNextCommand() override {
    ADD_FAILURE() << "reader-side faults are the double's; the real pcscd has none to order";
  }
  std::u16string readerName() override { return kVirtualReader; }
  Bytes pin() override {
    ADD_FAILURE() << "the simulator does not tell its PIN; try it instead";
    return {};
  }
  int pinTriesLeft() override { return m_card ? m_card->pinTriesLeft() : -1; }

 private:
  void pull() {
    if (m_fd < 0) return;
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_link.joinable()) m_link.join();
    ::close(m_fd);
    m_fd = -1;
    EXPECT_TRUE(readers_test::waitForCard(kVirtualReader, false)) << "pcscd kept the card";
  }
  void serve(int fd) {
    for (;;) {
      uint8_t length[2];
      if (!readAll(fd, length, 2)) return;
      Bytes message(static_cast<size_t>(length[0]) << 8 | length[1]);
      if (!readAll(fd, message.data(), message.size())) return;
      if (message.size() == 1 && message[0] <= 0x04 && message[0] != 0x03) {
        if (message[0] == 0x00) m_card->powerOff();
        if (message[0] == 0x01) m_card->powerOn();
        if (message[0] == 0x02) m_card->reset();
        if (message[0] == 0x04 && !sendMessage(fd, m_card->atr())) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(message);
      }
      if (!sendMessage(fd, m_card->command(message))) return;
    }
  }

  std::unique_ptr<CardSimulator> m_card;
  int m_fd = -1;
  std::thread m_link;
  std::mutex m_mutex;
  std::vector<Bytes> m_sent;
  std::vector<std::future<LONG>> m_waiting;
};

}  // namespace

const char* slotName(SlotKind kind) { return kind == SlotKind::Pcscd ? "Pcscd" : "Simulator"; }

CardDescription describe(const CardSpec& card) {
  CardDescription d;
  d.generation = card.newer ? zph::cards::CardGeneration::Newer : zph::cards::CardGeneration::Older;
  d.atr = {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};
  if (card.versionReply.empty()) {
    // The generation's own answer: the newer card's version, the older card's 6A88.
    d.hasVersion = card.newer;
    if (card.newer) d.version = {0xC9, 0x03};
  } else if (card.versionReply == Bytes{0x6A, 0x88}) {
    d.hasVersion = false;
  } else if (card.versionReply.size() >= 2 &&
             card.versionReply[card.versionReply.size() - 2] == 0x90 &&
             card.versionReply.back() == 0x00) {
    d.hasVersion = true;
    d.version.assign(card.versionReply.begin(), card.versionReply.end() - 2);
  } else {
    ADD_FAILURE() << "the simulator answers its version with 9000 or 6A88 only";
  }
  d.hasPin = true;
  d.pin = card.pin;
  d.pinTries = card.retries;
  for (const auto& key : card.keys) d.addKey(key.first, privateKeyDer(key.second));
  d.addDf({kMf});
  d.addDf({kMf, kApplication}, kApplicationId);
  for (const CardFile& file : card.files) {
    if (!file.fci.empty()) ADD_FAILURE() << "the simulator makes its own control information";
    d.addEf({kMf, kApplication, file.id}, file.content);
  }
  return d;
}

std::unique_ptr<CardSlot> simulatorSlot(SlotKind kind) {
  if (kind == SlotKind::Pcscd) return std::make_unique<PcscdSimulatorSlot>();
  return std::make_unique<DoubleSimulatorSlot>();
}

}  // namespace cardos_test
