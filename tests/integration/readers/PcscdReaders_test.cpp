// ReaderPcsc and ReaderManager on the real pcscd: the virtual reader driver's two slots, and a
// simulated card put into them over the driver's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "PcscdCardWait.h"
#include "VirtualCard.h"
#include "auth/Readers/ReaderManager.h"
#include "auth/Readers/ReaderPcsc.h"
#include "base/Exceptions.h"
#include "platform/winscard.h"

namespace {

using readers_test::waitForCard;

using vyr::zph::auth::IReaderNotifyTarget;
using vyr::zph::auth::ReaderManager;
using vyr::zph::auth::ReaderPcsc;
using zph::cards::Bytes;
using zph::cards::CardDescription;
using zph::cards::VirtualCard;

const std::u16string kSlot0 = u"Virtual PCD 00 00";
const std::u16string kSlot1 = u"Virtual PCD 00 01";
// A watchdog for pcscd noticing a change, not a timing goal.
constexpr auto kWatchdog = std::chrono::seconds(30);

const char* kCard = R"(
atr 3B D2 18 00 81 31 FE 58 C9 01 14
chunk 16
df 3F00
df 3F00/5015 aid A000000063504B43532D3135
ef 3F00/5015/4401 30 16 04 02 50 15 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F
)";

const Bytes kSelectApp{0x00, 0xA4, 0x04, 0x0C, 0x0C, 0xA0, 0x00, 0x00, 0x00,
                       0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const Bytes kSelectDir{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x44, 0x01};
const Bytes kReadDir{0x00, 0xB0, 0x00, 0x00, 0x18};

struct Reply {
  Bytes data;
  uint16_t sw;
};

Reply send(ReaderPcsc& reader, const Bytes& apdu) {
  Bytes out(258);
  const unsigned n =
      reader.transmit(apdu.data(), static_cast<unsigned>(apdu.size()), out.data(), 258);
  EXPECT_GE(n, 2u);
  if (n < 2) return {{}, 0};
  return {Bytes(out.begin(), out.begin() + n - 2),
          static_cast<uint16_t>(out[n - 2] << 8 | out[n - 1])};
}

class PcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(CardDescription::parse(kCard, m_description, error)) << error;
    // Cards a failed test left in a slot are gone with their process; wait for pcscd to agree.
    ASSERT_TRUE(waitForCard(kSlot0, false)) << "pcscd is not serving "
                                            << "Virtual PCD 00 00";
    ASSERT_TRUE(waitForCard(kSlot1, false));
  }

  std::unique_ptr<VirtualCard> insert(int slot) {
    auto card = std::make_unique<VirtualCard>(m_description);
    std::string error;
    EXPECT_TRUE(card->insert(static_cast<uint16_t>(zph::cards::kVpcdPort + slot), error)) << error;
    EXPECT_TRUE(waitForCard(slot == 0 ? kSlot0 : kSlot1, true));
    return card;
  }

  CardDescription m_description;
};

TEST_F(PcscdTest, ListsTheVirtualReaders) {
  ReaderManager manager;
  EXPECT_EQ(manager.listReaders(), 0);
  const std::u16string& list = manager.readerList();
  EXPECT_NE(list.find(kSlot0 + u'\0'), std::u16string::npos);
  EXPECT_NE(list.find(kSlot1 + u'\0'), std::u16string::npos);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.substr(list.size() - 2), std::u16string(2, u'\0'));
}

TEST_F(PcscdTest, FirstReaderWithCard) {
  ReaderManager manager;
  try {
    delete manager.firstReaderWithCard();
    ADD_FAILURE() << "a reader was found with no card inserted";
  } catch (const vyr::zph::auth::ReaderCardNotPresent& e) {
    EXPECT_EQ(e.getErrorCode(), 9705u);
    EXPECT_STREQ(e.what(), "Card not found in reader");
  }
  auto card = insert(1);
  std::unique_ptr<ReaderPcsc> reader(manager.firstReaderWithCard());
  ASSERT_NE(reader, nullptr);
  WCHAR name[256];
  reader->getName(name);
  EXPECT_EQ(std::u16string(name), kSlot1);
}

TEST_F(PcscdTest, SelectAndReadBinaryThroughGetResponse) {
  auto card = insert(0);
  ReaderPcsc reader(kSlot0.c_str());
  EXPECT_EQ(reader.transmitStatus(kSelectApp.data(), static_cast<unsigned>(kSelectApp.size())),
            0x9000);
  EXPECT_EQ(reader.transmitStatus(kSelectDir.data(), static_cast<unsigned>(kSelectDir.size())),
            0x9000);
  Reply first = send(reader, kReadDir);
  EXPECT_EQ(first.sw, 0x6108);
  ASSERT_EQ(first.data.size(), 16u);
  Reply rest = send(reader, {0x00, 0xC0, 0x00, 0x00, 0x08});
  EXPECT_EQ(rest.sw, 0x9000);
  first.data.insert(first.data.end(), rest.data.begin(), rest.data.end());
  EXPECT_EQ(first.data, (Bytes{0x30, 0x16, 0x04, 0x02, 0x50, 0x15, 0x04, 0x10, 0,  1,  2,  3,
                               4,    5,    6,    7,    8,    9,    10,   11,   12, 13, 14, 15}));
  vyr::zph::base::SecureBuffer atr;
  EXPECT_EQ(reader.getATR(atr), 0);
  EXPECT_TRUE(atr.equals(m_description.atr.data(), m_description.atr.size()));
}

TEST_F(PcscdTest, NestedTransactionsConnectOnce) {
  auto card = insert(0);
  ReaderPcsc reader(kSlot0.c_str());
  // pcscd marks a reader in use while any application holds a connection to its card.
  auto inUse = [] {
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    SCARD_READERSTATEW state{};
    state.szReader = kSlot0.c_str();
    const LONG rv = SCardGetStatusChangeW(context, 0, &state, 1);
    SCardReleaseContext(context);
    return rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_INUSE) != 0;
  };
  EXPECT_FALSE(inUse());
  EXPECT_EQ(reader.beginTransaction(), 0);
  EXPECT_EQ(reader.beginTransaction(), 2);
  EXPECT_TRUE(inUse());
  EXPECT_EQ(reader.transmitStatus(kSelectApp.data(), static_cast<unsigned>(kSelectApp.size())),
            0x9000);
  reader.endTransaction();
  EXPECT_TRUE(inUse());
  // Still the same connection: the application selected above is still the current one.
  EXPECT_EQ(reader.transmitStatus(kSelectDir.data(), static_cast<unsigned>(kSelectDir.size())),
            0x9000);
  reader.endTransaction();
  EXPECT_FALSE(inUse());
  EXPECT_EQ(card->events().resets, 0);
}

TEST_F(PcscdTest, WarmResetReachesTheCard) {
  auto card = insert(0);
  ReaderPcsc reader(kSlot0.c_str());
  const int before = card->events().resets + card->events().powerOns;
  EXPECT_EQ(reader.warmReset(), 0);
  EXPECT_GT(card->events().resets + card->events().powerOns, before);
  EXPECT_EQ(reader.transmitStatus(kSelectApp.data(), static_cast<unsigned>(kSelectApp.size())),
            0x9000);
}

TEST_F(PcscdTest, CardResetByAnotherApplicationBetweenCommands) {
  auto card = insert(0);
  ReaderPcsc reader(kSlot0.c_str());
  EXPECT_EQ(reader.transmitStatus(kSelectApp.data(), static_cast<unsigned>(kSelectApp.size())),
            0x9000);
  ReaderPcsc other(kSlot0.c_str());
  EXPECT_EQ(other.warmReset(), 0);
  // The reader reconnects and carries on; the card forgot the selection with the reset.
  EXPECT_EQ(reader.transmitStatus(kSelectDir.data(), static_cast<unsigned>(kSelectDir.size())),
            0x6A82);
  EXPECT_EQ(reader.transmitStatus(kSelectApp.data(), static_cast<unsigned>(kSelectApp.size())),
            0x9000);
  // pcscd keeps other applications out during a transaction, so a reset inside one is left to
  // the reader double's tests.
}

class RecordingTarget : public IReaderNotifyTarget {
 public:
  void smartcard_inserted() override { record("inserted"); }
  void smartcard_removed() override {
    if (onRemoved) onRemoved();
    record("removed");
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kWatchdog, [&] { return m_events.size() >= n; });
    return m_events;
  }
  std::function<void()> onRemoved;

 private:
  void record(const char* what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(what);
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

TEST_F(PcscdTest, MonitorSeesInsertionAndRemoval) {
  RecordingTarget target;
  ReaderPcsc reader(kSlot0.c_str());
  reader.startMonitor(&target);
  auto card = insert(0);
  EXPECT_EQ(target.waitFor(1), (std::vector<std::string>{"inserted"}));
  card->remove();
  EXPECT_EQ(target.waitFor(2), (std::vector<std::string>{"inserted", "removed"}));
}

TEST_F(PcscdTest, ReaderDestroyedInsideTheRemovalCallback) {
  auto card = insert(0);
  RecordingTarget target;
  auto* reader = new ReaderPcsc(kSlot0.c_str());
  std::mutex mutex;
  std::condition_variable done;
  bool destroyed = false;
  target.onRemoved = [&] {
    reader->stopMonitor(&target);
    delete reader;
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
    done.notify_all();
  };
  reader->startMonitor(&target);
  ASSERT_EQ(target.waitFor(1), (std::vector<std::string>{"inserted"}));
  card->remove();
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, kWatchdog, [&] { return destroyed; }));
  }
  // The callback has recorded its call and returned before the target goes.
  EXPECT_EQ(target.waitFor(2), (std::vector<std::string>{"inserted", "removed"}));
}

// pcsc-lite answers a wait on a reader it does not know with an unknown reader; the bridge
// reports it as a reader gone, so the monitor ends with one last removal.
TEST_F(PcscdTest, MonitorOnAReaderThatIsGoneEndsWithOneRemoval) {
  RecordingTarget target;
  ReaderPcsc reader(u"Virtual PCD 00 07");
  EXPECT_FALSE(reader.isCardPresent());
  reader.startMonitor(&target);
  EXPECT_EQ(target.waitFor(1), (std::vector<std::string>{"removed"}));
}

TEST_F(PcscdTest, MonitorStoppedByTheDestructorWhileWaiting) {
  RecordingTarget target;
  auto reader = std::make_unique<ReaderPcsc>(kSlot0.c_str());
  reader->startMonitor(&target);
  reader.reset();
  SUCCEED();
}

}  // namespace
