// Waits on several objects, time-outs and timers, all on the fake clock.
#include <atomic>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/handles.h"
#include "platform/synch.h"
#include "platform/threads.h"
#include "sync_test_support.h"

namespace {

using zph::platform::FakeClock;
using zph::platform::ScopedFakeClock;

class Waits : public sync_test::RootedTest {
 protected:
  ScopedFakeClock m_clock;
};

TEST_F(Waits, LowestSignalledIndexWins) {
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE e : events) CloseHandle(e);
}

TEST_F(Waits, WaitAllTakesEverythingOrNothing) {
  HANDLE auto_event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, u"Global\\all");
  HANDLE both[] = {auto_event, other};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(auto_event, 0), WAIT_OBJECT_0);  // not consumed above
  SetEvent(auto_event);
  SetEvent(other);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(auto_event, 0), WAIT_TIMEOUT);
  CloseHandle(auto_event);
  CloseHandle(other);
}

TEST_F(Waits, OneWaitMixesUnnamedAndNamedObjects) {
  HANDLE unnamed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Global\\mixed");
  HANDLE both[] = {unnamed, named};
  for (int signalled = 0; signalled < 2; ++signalled) {
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
    // Asleep before the set, so the set has to wake it whichever kind it is.
    ASSERT_TRUE(FakeClock::wait_for_blocked_waiters(1));
    EXPECT_EQ(result.load(), 0xDEADu);
    SetEvent(both[signalled]);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + signalled);
  }
  CloseHandle(unnamed);
  CloseHandle(named);
}

TEST_F(Waits, TimeoutFollowsTheClock) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\late"}) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 5000); });
    ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
    m_clock->advance(4999);
    ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
    EXPECT_EQ(result.load(), 0xDEADu);
    m_clock->advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    CloseHandle(event);
  }
}

TEST_F(Waits, SleepAndTicksFollowTheClock) {
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(GetTickCount(), static_cast<DWORD>(start));
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(1000);
    woke = true;
  });
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  m_clock->advance(999);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_FALSE(woke.load());
  m_clock->advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(GetTickCount64(), start + 1000);
}

TEST_F(Waits, OneShotAndPeriodicTimers) {
  HANDLE once = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  HANDLE periodic = CreateWaitableTimerW(nullptr, FALSE, u"Global\\tick");
  HANDLE manual = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET,
                                         SYNCHRONIZE | TIMER_MODIFY_STATE);
  LARGE_INTEGER due;
  due.QuadPart = -1000LL * 10000;
  ASSERT_TRUE(SetWaitableTimer(once, &due, 0, nullptr, nullptr, FALSE));
  ASSERT_TRUE(SetWaitableTimer(periodic, &due, 500, nullptr, nullptr, FALSE));
  ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
  LONGLONG raw = 0;
  LONG period = -1;
  ASSERT_TRUE(zph::platform::timer_last_setting(periodic, &raw, &period));
  EXPECT_EQ(raw, -10000000LL);
  EXPECT_EQ(period, 500);

  HANDLE all[] = {once, periodic, manual};
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
  m_clock->advance(999);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
  m_clock->advance(1);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(periodic, 0), WAIT_TIMEOUT);
  for (int tick = 0; tick < 3; ++tick) {
    m_clock->advance(500);
    EXPECT_EQ(WaitForSingleObject(periodic, 0), WAIT_OBJECT_0) << tick;
    EXPECT_EQ(WaitForSingleObject(periodic, 0), WAIT_TIMEOUT) << tick;
  }
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);  // one-shot fired once

  // A waiter blocked on a timer wakes when it falls due.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(periodic, INFINITE); });
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  m_clock->advance(500);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);

  ASSERT_TRUE(CancelWaitableTimer(periodic));
  m_clock->advance(5000);
  EXPECT_EQ(WaitForSingleObject(periodic, 0), WAIT_TIMEOUT);
  for (HANDLE h : all) CloseHandle(h);
}

TEST_F(Waits, LongRelativeDueTimeDoesNotWrap) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -300000LL * 10000;  // five minutes: past 32 bits in 100-ns units
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  m_clock->advance(299999);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  m_clock->advance(1);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  CloseHandle(timer);
}

}  // namespace
