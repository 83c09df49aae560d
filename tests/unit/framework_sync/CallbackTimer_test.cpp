// The one-shot timer thread, on the fake clock.
#include "base/CallbackTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "framework/QL_event.h"
#include "platform/fake_clock.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace {

using vyr::zph::base::CallbackClient;
using vyr::zph::base::CallbackTimer;
using zph::platform::FakeClock;
using zph::platform::ScopedFakeClock;

// Answers from a script (the last answer repeats) and records what it was asked.
class ScriptedClient : public CallbackClient {
 public:
  // Needs at least one answer: with none, size() - 1 in timeRemaining would wrap and the index
  // would run past the vector.
  explicit ScriptedClient(std::vector<uint32_t> answers) : m_answers(std::move(answers)) {}
  // Runs on the timer's thread. The event is set last, so a test that wakes from wait_called
  // already sees the context, the timer and the count.
  void callback(void* context, CallbackTimer* timer) override {
    m_context = context;
    m_timer = timer;
    m_callbacks.fetch_add(1);
    m_called.set();
  }
  uint32_t timeRemaining(void*, CallbackTimer*) override {
    // fetch_add returns the count before this question, which is the index of the answer. With
    // {1000, 400, 0} the third question and all later ones get 0.
    size_t asked = m_questions.fetch_add(1);
    return m_answers[std::min(asked, m_answers.size() - 1)];
  }
  int questions() const { return static_cast<int>(m_questions.load()); }
  int callbacks() const { return m_callbacks.load(); }
  bool wait_called() { return m_called.wait(INFINITE); }
  std::atomic<void*> m_context{nullptr};
  std::atomic<CallbackTimer*> m_timer{nullptr};

 private:
  std::vector<uint32_t> m_answers;
  std::atomic<size_t> m_questions{0};
  std::atomic<int> m_callbacks{0};
  // Manual reset, so the signal stays and a test that starts waiting after the callback still gets
  // through.
  QL_event m_called{nullptr, false, true};
};

// The fake clock belongs to the fixture, so it is in place before a test body creates its timer
// and outlives that timer.
class CallbackTimerTest : public ::testing::Test {
 protected:
  ScopedFakeClock m_clock;
  int m_context = 0;
};

// The duration caps the client's answer: 600000 against 60000 makes one wait of 60000, split here
// into 59999 and 1 to show the exact end.
TEST_F(CallbackTimerTest, DurationEndsALongerAnswerInOneWait) {
  ScriptedClient client({600000});
  CallbackTimer timer(&client, 60000, &m_context);
  // The clock may move only once the thread is in its timed wait; time advanced earlier would not
  // count towards that wait.
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(client.questions(), 1);
  m_clock->advance(59999);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(client.callbacks(), 0);
  m_clock->advance(1);
  ASSERT_TRUE(client.wait_called());
  EXPECT_EQ(client.callbacks(), 1);
  EXPECT_EQ(client.questions(), 2);  // one wait, then the answer that time is up
  EXPECT_EQ(client.m_context.load(), &m_context);
  EXPECT_EQ(client.m_timer.load(), &timer);
  // The thread ends by itself after the callback, without a stop, so the timer fires once.
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(CallbackTimerTest, ClientAnsweringZeroIsCalledAtOnce) {
  ScriptedClient client({0});
  CallbackTimer timer(&client, 60000, nullptr);
  // No clock step is needed, since an answer of 0 leads straight to the callback without a timed
  // wait.
  ASSERT_TRUE(client.wait_called());
  EXPECT_EQ(client.questions(), 1);
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(CallbackTimerTest, WithoutDurationTheClientDecides) {
  // With a duration of 0 there is no cap. The thread waits 1000, asks again, waits 400, asks a
  // third time and is told 0.
  ScriptedClient client({1000, 400, 0});
  CallbackTimer timer(&client, 0, nullptr);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  m_clock->advance(1000);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(client.questions(), 2);
  m_clock->advance(400);
  ASSERT_TRUE(client.wait_called());
  EXPECT_EQ(client.questions(), 3);
}

TEST_F(CallbackTimerTest, StopEndsTheThreadWhenItsWaitEndsWithoutCallback) {
  ScriptedClient client({600000});
  CallbackTimer timer(&client, 0, nullptr);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  // stop does not wake the thread. It stays in its wait of 600000 and sees the request only when
  // that runs out, which is why the handle is still unsignalled below.
  timer.stop();
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), 0), WAIT_TIMEOUT);
  m_clock->advance(599999);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));  // still in the same wait
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), 0), WAIT_TIMEOUT);
  m_clock->advance(1);
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(client.callbacks(), 0);
  EXPECT_EQ(client.questions(), 1);  // not asked again after the stop
}

TEST_F(CallbackTimerTest, StopAndWaitWakesTheThreadAndWaitsForIt) {
  ScriptedClient client({600000});
  CallbackTimer timer(&client, 0, nullptr);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  timer.stopAndWait();
  // A wait of 0 is enough here: the thread has already ended when stopAndWait returns, though the
  // clock never moved.
  EXPECT_EQ(WaitForSingleObject(timer.threadHandle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(client.callbacks(), 0);
  timer.stop();  // after the end: harmless
  timer.stopAndWait();
}

// Deletes its own timer from inside the callback, as the controller does.
class SelfDeletingClient : public CallbackClient {
 public:
  // The reset destroys the timer whose thread is running this code, so timer dangles afterwards.
  // m_done belongs to the client and is set last, so the test looks at m_timer only after the
  // deletion.
  void callback(void*, CallbackTimer* timer) override {
    EXPECT_EQ(timer, m_timer.get());
    m_timer->stop();
    m_timer->stopAndWait();  // on the timer's own thread: must not wait for itself
    m_timer.reset();
    m_done.set();
  }
  // exchange hands out 500 for the first question and 0 from then on, so there is one wait and
  // then the callback.
  uint32_t timeRemaining(void*, CallbackTimer*) override { return m_remaining.exchange(0); }
  std::unique_ptr<CallbackTimer> m_timer;
  std::atomic<uint32_t> m_remaining{500};
  QL_event m_done{nullptr, false, true};
};

TEST_F(CallbackTimerTest, StopAndDeleteInsideTheCallback) {
  SelfDeletingClient client;
  HANDLE thread = nullptr;
  // The first answer is a wait, so the pointer is stored before the callback can run.
  client.m_timer = std::make_unique<CallbackTimer>(&client, 0, nullptr);
  // The timer's own handle cannot be relied on once the callback has deleted the timer; the
  // duplicate lets the test see the thread end after that.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), client.m_timer->threadHandle(),
                              GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  m_clock->advance(500);
  ASSERT_TRUE(client.m_done.wait(INFINITE));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(client.m_timer, nullptr);
  CloseHandle(thread);
}

TEST_F(CallbackTimerTest, ThreadThatCannotStartLeavesAnInertTimer) {
  ScriptedClient client({0});
  // Makes the next thread creation fail, so the constructor below has no thread to wait for. The
  // timer then has a null handle, never asks the client, and accepts both stop calls.
  zph::platform::fail_next_thread_creations(1);
  CallbackTimer timer(&client, 1000, nullptr);  // returns instead of polling for ever
  EXPECT_EQ(timer.threadHandle(), nullptr);
  timer.stop();
  timer.stopAndWait();
  EXPECT_EQ(client.questions(), 0);
  EXPECT_EQ(client.callbacks(), 0);
}

// Blocks in the callback until released, to show that stopAndWait waits for it.
class SlowClient : public CallbackClient {
 public:
  void callback(void*, CallbackTimer*) override {
    m_entered.set();
    m_release.wait(INFINITE);
    // Set only after the release, so a true value proves that the callback had got past its block.
    m_left = true;
  }
  uint32_t timeRemaining(void*, CallbackTimer*) override { return 0; }
  QL_event m_entered{nullptr, false, true};
  QL_event m_release{nullptr, false, true};
  std::atomic<bool> m_left{false};
};

TEST_F(CallbackTimerTest, StopAndWaitReturnsOnlyAfterTheCallbackLeft) {
  SlowClient client;
  CallbackTimer timer(&client, 0, nullptr);
  // The callback must already be running, or stopAndWait could end the timer before it is ever
  // entered.
  ASSERT_TRUE(client.m_entered.wait(INFINITE));
  std::atomic<bool> left_before_return{false};
  std::thread stopper([&] {
    timer.stopAndWait();
    // Reads the flag directly after the return. Had stopAndWait come back early, the callback
    // would still be blocked and this would store false.
    left_before_return = client.m_left.load();
  });
  // The callback waits for its release, the stopper for the callback to leave.
  ASSERT_TRUE(FakeClock::wait_for_blocked_waiters(2));
  client.m_release.set();
  stopper.join();
  EXPECT_TRUE(left_before_return.load());
}

}  // namespace
