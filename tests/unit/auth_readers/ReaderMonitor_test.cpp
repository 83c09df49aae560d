// The card monitor on the reader double: callbacks on the monitor thread, the last removal
// when the reader is unplugged, and destruction from any thread, the monitor's own included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ReaderDoubleFixture.h"
#include "auth/Readers/ReaderPcsc.h"

namespace {

using namespace readers_test;
using vyr::zph::auth::IReaderNotifyTarget;
using vyr::zph::auth::ReaderPcsc;

const std::u16string kReader = u"Monitored Reader";
// A watchdog for a callback that never comes, not a timing goal.
constexpr auto kWatchdog = std::chrono::seconds(20);

class RecordingTarget : public IReaderNotifyTarget {
 public:
  void smartcard_inserted() override { record("inserted"); }
  void smartcard_removed() override {
    if (onRemoved) onRemoved();
    record("removed");
  }

  // Waits until n callbacks have come; the events seen so far.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kWatchdog, [&] { return m_events.size() >= n; });
    return m_events;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::thread::id callbackThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread;
  }

  std::function<void()> onRemoved;

 private:
  void record(const char* what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(what);
    m_thread = std::this_thread::get_id();
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::thread::id m_thread;
};

// Polls a condition of the double, which has no event to wait on; fails after the watchdog.
template <typename F>
bool eventually(F&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ReaderMonitorTest : public ReaderDoubleTest {
 protected:
  void SetUp() override {
    ReaderDoubleTest::SetUp();
    sd::plugReader(kReader);
  }
};

TEST_F(ReaderMonitorTest, CardInTheReaderIsReportedAtOnceThenRemovalAndInsertion) {
  cardAnswering(kReader, {0x90, 0x00});
  RecordingTarget target;
  ReaderPcsc reader(kReader.c_str());
  reader.startMonitor(&target);
  EXPECT_EQ(target.waitFor(1), (std::vector<std::string>{"inserted"}));
  EXPECT_NE(target.callbackThread(), std::this_thread::get_id());
  sd::removeCard(kReader);
  EXPECT_EQ(target.waitFor(2), (std::vector<std::string>{"inserted", "removed"}));
  cardAnswering(kReader, {0x90, 0x00});
  EXPECT_EQ(target.waitFor(3), (std::vector<std::string>{"inserted", "removed", "inserted"}));
}

TEST_F(ReaderMonitorTest, UnpluggedReaderEndsTheMonitorWithOneLastRemoval) {
  RecordingTarget target;
  auto reader = std::make_unique<ReaderPcsc>(kReader.c_str());
  reader->startMonitor(&target);
  ASSERT_TRUE(eventually([] { return sd::waiters() == 1; }));
  EXPECT_TRUE(target.events().empty());
  sd::unplugReader(kReader);
  EXPECT_EQ(target.waitFor(1), (std::vector<std::string>{"removed"}));
  // The thread has ended: a reader plugged back with a card is no longer watched.
  ASSERT_TRUE(eventually([] { return sd::waiters() == 0; }));
  sd::plugReader(kReader);
  cardAnswering(kReader, {0x90, 0x00});
  EXPECT_EQ(sd::waiters(), 0);
  reader.reset();
  EXPECT_EQ(target.events(), (std::vector<std::string>{"removed"}));
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderMonitorTest, ReaderDestroyedInsideTheRemovalCallback) {
  cardAnswering(kReader, {0x90, 0x00});
  RecordingTarget target;
  auto* reader = new ReaderPcsc(kReader.c_str());
  std::thread::id destroyedOn;
  target.onRemoved = [&] {
    destroyedOn = std::this_thread::get_id();
    reader->stopMonitor(&target);
    delete reader;
  };
  reader->startMonitor(&target);
  ASSERT_EQ(target.waitFor(1).size(), 1u);
  sd::removeCard(kReader);
  EXPECT_EQ(target.waitFor(2), (std::vector<std::string>{"inserted", "removed"}));
  EXPECT_EQ(destroyedOn, target.callbackThread());
  // The thread ends and frees the monitor's context once it is back from the callback.
  EXPECT_TRUE(eventually([] { return sd::liveContexts() == 0 && sd::waiters() == 0; }));
}

TEST_F(ReaderMonitorTest, DestroyedFromAnotherThreadWhileWaiting) {
  RecordingTarget target;
  auto reader = std::make_unique<ReaderPcsc>(kReader.c_str());
  reader->startMonitor(&target);
  ASSERT_TRUE(eventually([] { return sd::waiters() == 1; }));
  reader.reset();
  EXPECT_EQ(sd::waiters(), 0);
  EXPECT_EQ(sd::liveContexts(), 0);
  cardAnswering(kReader, {0x90, 0x00});
  EXPECT_TRUE(target.events().empty());
}

// Destroyed at once after the start, before or after the thread's first wait: a cancel sent
// before the wait begins is lost, so the destructor must keep cancelling.
TEST_F(ReaderMonitorTest, DestroyedRightAfterTheStart) {
  for (int i = 0; i < 200; ++i) {
    RecordingTarget target;
    auto reader = std::make_unique<ReaderPcsc>(kReader.c_str());
    reader->startMonitor(&target);
    reader.reset();
    ASSERT_EQ(sd::liveContexts(), 0) << i;
  }
}

// The thread has checked its stop flag and is on its way into the wait when the destructor's
// first cancel comes: that cancel ends no wait, so only a repeated one lets the thread end.
TEST_F(ReaderMonitorTest, CancelThatComesBeforeTheWaitIsRepeated) {
  RecordingTarget target;
  auto reader = std::make_unique<ReaderPcsc>(kReader.c_str());
  reader->startMonitor(&target);
  ASSERT_TRUE(eventually([] { return sd::waiters() == 1; }));
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  const int cancelsBefore = sd::cancelCalls();
  sd::beforeNextWait([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = true;
    }
    changed.notify_all();
    eventually([&] { return sd::cancelCalls() > cancelsBefore; });
  });
  cardAnswering(kReader, {0x90, 0x00});
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWatchdog, [&] { return entered; }));
  }
  auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
  if (destroyed.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "the destructor still waits for the monitor thread";
    std::abort();
  }
  EXPECT_GT(sd::cancelCalls(), cancelsBefore + 1);
  EXPECT_EQ(sd::liveContexts(), 0);
}

TEST_F(ReaderMonitorTest, StopMonitorClearsOnlyItsOwnTarget) {
  RecordingTarget first;
  RecordingTarget second;
  ReaderPcsc reader(kReader.c_str());
  EXPECT_EQ(reader.stopMonitor(&first), nullptr);
  reader.startMonitor(&first);
  reader.startMonitor(&second);
  EXPECT_EQ(reader.stopMonitor(&first), &second);
  EXPECT_EQ(reader.stopMonitor(&second), &second);
  EXPECT_EQ(reader.stopMonitor(&second), nullptr);
  // No target: the card comes and goes unreported. Each change is let through to the
  // monitor before the next, which would otherwise see the two as one.
  ASSERT_TRUE(eventually([] { return sd::waiters() == 1; }));
  auto seenByTheMonitor = [](int before) {
    return eventually([before] { return sd::changesReported() > before && sd::waiters() == 1; });
  };
  int before = sd::changesReported();
  cardAnswering(kReader, {0x90, 0x00});
  ASSERT_TRUE(seenByTheMonitor(before));
  before = sd::changesReported();
  sd::removeCard(kReader);
  ASSERT_TRUE(seenByTheMonitor(before));
  reader.startMonitor(&first);
  cardAnswering(kReader, {0x90, 0x00});
  EXPECT_EQ(first.waitFor(1), (std::vector<std::string>{"inserted"}));
  EXPECT_TRUE(second.events().empty());
}

}  // namespace

namespace {

// The controller frees what its callback uses once stopMonitor returns: a removal callback
// under way must have returned by then.
TEST_F(ReaderMonitorTest, StopMonitorWaitsForTheCallbackUnderWay) {
  cardAnswering(kReader, {0x90, 0x00});
  RecordingTarget target;
  ReaderPcsc reader(kReader.c_str());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callbackReturned{false};
  target.onRemoved = [&] {
    entered.set_value();
    released.wait();
    callbackReturned.store(true);
  };
  reader.startMonitor(&target);
  ASSERT_EQ(target.waitFor(1).size(), 1u);
  sd::removeCard(kReader);
  ASSERT_EQ(entered.get_future().wait_for(kWatchdog), std::future_status::ready);
  std::atomic<bool> returnedEarly{false};
  auto stopped = std::async(std::launch::async, [&] {
    reader.stopMonitor(&target);
    returnedEarly.store(!callbackReturned.load());
  });
  // A stop that does not wait returns while the callback is still held.
  const bool returnedWhileHeld =
      stopped.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  release.set_value();
  ASSERT_EQ(stopped.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_FALSE(returnedWhileHeld);
  EXPECT_FALSE(returnedEarly.load());
  EXPECT_TRUE(callbackReturned.load());
}

}  // namespace
