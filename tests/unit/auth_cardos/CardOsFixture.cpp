/*
 * Builds the cards, certificates and envelopes the card tests use, and the slot that connects a
 * scripted card to the in-process reader double. A test takes a CardSpec from olderCard or
 * newerCard, alters it if needed and inserts it; commands sent to the reader then reach the
 * scripted card, whose state the slot reads back. Keys are cached, so a card, its certificate and
 * an envelope made for the same size and index match each other.
 */
#include "CardOsFixture.h"

#include <cstring>

#include "auth/Smartcard/TokenScHelper.h"
#include "platform/scard_double.h"
#include "platform/winscard.h"

namespace cardos_test {

namespace sd = zph::platform::scard_double;
using vyr::zph::base::SecureBuffer;

namespace {

const std::u16string kReader = u"Card Reader 0";
const Bytes kAtr{0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14};

// Installs the reader double on construction and uninstalls it on destruction. The double is
// shared state behind free functions, so one slot must be gone before the next is made.
class DoubleSlot : public CardSlot {
 public:
  DoubleSlot() {
    sd::install();
    sd::plugReader(kReader);
  }
  ~DoubleSlot() override { sd::uninstall(); }
  void insert(const CardSpec& card) override {
    m_card = std::make_shared<ScriptedCardOs>(card);
    // The callback owns a share of the card, so the card lives as long as the reader may call it.
    // The slot keeps the same object and therefore sees PIN changes and used-up tries.
    std::shared_ptr<ScriptedCardOs> held = m_card;
    sd::insertCard(kReader, kAtr, SCARD_PROTOCOL_T1,
                   [held](const Bytes& apdu) { return held->answer(apdu); });
  }
  std::vector<Bytes> sent() override { return sd::sentApdus(kReader); }
  int openTransactions() override {
    const sd::Counts counts = sd::counts(kReader);
    return counts.transactionsBegun - counts.transactionsEnded;
  }
  void failNextCommand() override { sd::failNext("transmit", SCARD_E_COMM_DATA_LOST); }
  std::u16string readerName() override { return kReader; }
  Bytes pin() override { return m_card ? m_card->pin() : Bytes{}; }
  // Without a card the answer is -1, which cannot be mistaken for a counter that has run down to
  // 0.
  int pinTriesLeft() override { return m_card ? m_card->triesLeft() : -1; }

 private:
  std::shared_ptr<ScriptedCardOs> m_card;
};

// DER length: one byte below 128, else a count byte and the length, high byte first. For example,
// 300 gives 82 01 2C. The longest form holds up to 65535.
Bytes lengthOf(size_t n) {
  if (n < 0x80) return Bytes{static_cast<uint8_t>(n)};
  if (n < 0x100) return Bytes{0x81, static_cast<uint8_t>(n)};
  return Bytes{0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void putLe32(SecureBuffer& buffer, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) buffer.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::unique_ptr<CardSlot> doubleSlot() { return std::make_unique<DoubleSlot>(); }

// References into a std::map survive later insertions, so the returned key stays valid while the
// cache grows. A different index gives a second key of the same size.
const zph::test::Pkey& cardKey(int bits, int index) {
  static std::map<std::pair<int, int>, zph::test::Pkey> keys;
  auto found = keys.find({bits, index});
  if (found == keys.end())
    found = keys.emplace(std::make_pair(bits, index), zph::test::rsaKey(bits)).first;
  return found->second;
}

Bytes certificateDer(const CertSpec& spec) {
  zph::test::CertProfile profile;
  profile.key = spec.key;
  profile.keyUsage = spec.keyUsage;
  // Offsets are in seconds: valid from two days ago until one day ago.
  if (spec.expired) {
    profile.notBeforeOffset = -2 * 86400;
    profile.notAfterOffset = -86400;
  }
  return zph::test::makeCertificate(profile).der();
}

Bytes tlv(uint8_t tag, const Bytes& value) {
  return concat({Bytes{tag}, lengthOf(value.size()), value});
}

// The path is nested under tag A1 and carries the file id high byte first, so 0x4331 ends it with
// 43 31.
Bytes directoryEntry(uint16_t id) {
  const Bytes label{'C', 'a', 'r', 'd', ' ', 'c', 'e', 'r', 't'};
  const Bytes path{0x3F, 0x00, 0x50, 0x15, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  return tlv(0x30, concat({tlv(0x30, tlv(0x0C, label)), tlv(0x30, tlv(0x04, Bytes{0x45})),
                           tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, path))))}));
}

Bytes pinBytes(const std::string& pin) { return Bytes(pin.begin(), pin.end()); }

SecureBuffer buffer(const Bytes& bytes) {
  SecureBuffer out;
  if (!bytes.empty()) out.assign(bytes.data(), bytes.size());
  return out;
}

Bytes bytesOf(const SecureBuffer& buffer) {
  if (buffer.isEmpty()) return Bytes{};
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

uint32_t le32(const SecureBuffer& buffer, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(buffer.at(offset + i)) << (8 * i);
  return value;
}

// Six little-endian words, the RSA chunks from offset 24 and three closing bytes make up the
// envelope, hence the 27. One 128-byte chunk gives 155 bytes. The word at offset 20 is not filled
// in here: the tests read 0 there until an unwrap succeeds and stores the key reference.
SecureBuffer envelopeFor(vyr::zph::base::Context& context, const zph::test::Pkey& key,
                         const Bytes& data) {
  vyr::zph::auth::TokenScHelper helper(&context);
  SecureBuffer chunks;
  int payloadLength = 0;
  unsigned chunkSize = 0;
  int chunkCount = 0;
  int overhead = 0;
  helper.rsaWrap(buffer(data), buffer(zph::test::rsaPublicKeyDer(key)), chunks, &payloadLength,
                 &chunkSize, &chunkCount, &overhead);
  SecureBuffer envelope;
  envelope.resize(chunks.size() + 27, false);
  putLe32(envelope, 0, 1);
  putLe32(envelope, 4, chunkSize);
  putLe32(envelope, 8, static_cast<uint32_t>(chunkCount));
  putLe32(envelope, 12, static_cast<uint32_t>(overhead));
  putLe32(envelope, 16, static_cast<uint32_t>(payloadLength));
  std::memcpy(envelope.data() + 24, chunks.data(), chunks.size());
  return envelope;
}

// If nothing is raised, code stays 0 and name becomes "nothing". Exceptions of other types are not
// caught and fail the test in the framework.
Raised raisedBy(const std::function<void()>& operation) {
  Raised raised;
  try {
    operation();
    raised.name = "nothing";
  } catch (const vyr::zph::base::ExceptionStack& e) {
    raised.code = e.getErrorCode();
    raised.name = e.getName();
    raised.message = e.what();
    for (const auto& nested : e.getNested()) raised.nestedCodes.push_back(nested.getErrorCode());
  }
  return raised;
}

std::vector<Bytes> commandsStartingWith(const std::vector<Bytes>& sent, const Bytes& prefix) {
  std::vector<Bytes> out;
  for (const Bytes& apdu : sent)
    if (apdu.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), apdu.begin()))
      out.push_back(apdu);
  return out;
}

void CardOsTest::SetUp() {
  CryptoTestRoot::SetUp();
  installModule();
  slot_ = doubleSlot();
}

// The slot goes first, so the reader double is uninstalled before the base fixture is taken down.
void CardOsTest::TearDown() {
  slot_.reset();
  CryptoTestRoot::TearDown();
}

// The certificate file carries the public half of the key stored at 0x82, so data wrapped for the
// certificate opens on the card. The directory in 0x4441 leads to that file, 0x4331, and has four
// zero bytes behind its entry.
CardSpec CardOsTest::olderCard(int bits) {
  CardSpec card;
  card.pin = pinBytes("1234");
  card.keys[0x82] = cardKey(bits);
  Bytes directory = directoryEntry(0x4331);
  directory.insert(directory.end(), {0x00, 0x00, 0x00, 0x00});
  card.files.push_back(CardFile{0x4441, directory, {}});
  card.files.push_back(CardFile{0x4331, certificateDer(CertSpec{cardKey(bits)}), {}});
  return card;
}

CardSpec CardOsTest::newerCard(int bits) {
  CardSpec card;
  card.newer = true;
  card.pin = pinBytes("1234");
  card.keys[0x05] = cardKey(bits);
  card.files.push_back(CardFile{0x4541, certificateDer(CertSpec{cardKey(bits)}), {}});
  return card;
}

}  // namespace cardos_test
