// The framework's kernel-object wrappers over the platform.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/QL_event.h"
#include "framework/QL_mutex.h"
#include "framework/QL_mutex_lock.h"
#include "framework/QL_object_name.h"
#include "framework/QL_security.h"
#include "framework/QL_thread.h"
#include "framework/QL_timer.h"
#include "platform/fake_clock.h"
#include "platform/sddl.h"
#include "platform/settings.h"
#include "platform/synch.h"
#include "platform/threads.h"

namespace {

using zph::platform::FakeClock;

// Gives each test a new temporary directory as ZPH_ROOT and removes it afterwards, so that tests
// do not share what is kept there.
class QLSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zph-qlsync-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    setenv("ZPH_ROOT", m_root.c_str(), 1);
    // Comes after setenv, so that the platform does not go on with a root from an earlier test.
    zph::platform::reset_root();
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed removal does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  std::string m_root;
};

// Runs `body` on another thread and waits for it.
template <typename F>
void on_other_thread(F body) {
  // A mutex belongs to a thread and can be taken again by its owner, so contention needs a second
  // thread. Joining before the return lets bodies write to plain locals by reference.
  std::thread t(body);
  t.join();
}

TEST_F(QLSync, ObjectNames) {
  EXPECT_EQ(std::u16string(QL_make_object_name(u"abc", true).get()), u"Global\\abc");
  EXPECT_EQ(std::u16string(QL_make_object_name(u"abc", false).get()), u"Local\\abc");
  EXPECT_EQ(std::u16string(QL_make_object_name(u"", false).get()), u"Local\\");
  // A null name stays null, which makes an unnamed object; an empty name still gets its prefix.
  EXPECT_EQ(QL_make_object_name(nullptr, true), nullptr);
}

TEST_F(QLSync, SecurityAttributesGrantWaitAndModifyToUsers) {
  SECURITY_ATTRIBUTES* attributes = QL_make_security_attributes();
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_TRUE(attributes->bInheritHandle);
  const char16_t* text = zph::platform::security_descriptor_text(attributes->lpSecurityDescriptor);
  ASSERT_NE(text, nullptr);
  // Full access for the system and administrators. Authenticated users get SYNCHRONIZE,
  // 0x00100000, plus the two lowest bits, which allow changing a mutex or an event, but not full
  // control.
  EXPECT_EQ(std::u16string(text), u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100003;;;AU)");
  QL_free_security_attributes(attributes);
  QL_free_security_attributes(nullptr);

  // Named objects are created with them.
  QL_event named(u"secured", true, true);
  EXPECT_EQ(zph::platform::recorded_security(named.handle()),
            u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100003;;;AU)");
}

TEST_F(QLSync, NamedMutexIsSharedAndLockReportsTimeouts) {
  QL_mutex first(u"shared", true, false);
  QL_mutex second(u"shared", true, false);
  EXPECT_EQ(std::u16string(first.name()), u"Global\\shared");
  ASSERT_TRUE(first.lock(INFINITE, nullptr));
  bool timed_out = false, locked = true;
  // The test thread holds the mutex through first, so second, another handle to the same object,
  // must time out at once.
  on_other_thread([&] { locked = second.lock(0, &timed_out); });
  EXPECT_FALSE(locked);
  EXPECT_TRUE(timed_out);

  // The extra handle signalled first: false without a time-out.
  QL_event extra(nullptr, false, true);
  extra.set();
  // The event is set and the mutex still held, so the wait ends at once on the event. The result
  // false with timed_out false tells this case from a time-out.
  on_other_thread([&] { locked = second.lock_with(extra.handle(), 1000, &timed_out); });
  EXPECT_FALSE(locked);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(first.unlock(), TRUE);
  on_other_thread([&] {
    // Both objects are signalled now, as the event is manual reset. The wait reports the lowest
    // index, so the mutex wins and is owned; the same thread must then unlock it.
    locked = second.lock_with(extra.handle(), 0, &timed_out);  // mutex first in the wait
    second.unlock();
  });
  EXPECT_TRUE(locked);

  QL_mutex unnamed(nullptr, false, false);
  EXPECT_EQ(unnamed.name(), nullptr);
  EXPECT_NE(unnamed.handle(), nullptr);
}

TEST_F(QLSync, AbandonedMutexCountsAsTaken) {
  QL_mutex mutex(u"left", false, false);
  // The thread ends without unlocking, which abandons the mutex. The next wait still gets
  // ownership, so lock must report success and the caller must unlock.
  on_other_thread([&] { ASSERT_TRUE(mutex.lock(0, nullptr)); });
  bool timed_out = true;
  EXPECT_TRUE(mutex.lock(0, &timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(mutex.unlock(), TRUE);
}

TEST_F(QLSync, InitialOwnerOverHeldMutexWaitsForIt) {
  QL_mutex holder(u"owned", true, true);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::atomic<bool> owns_after{false};
  std::thread second([&] {
    // Windows ignores the initial-owner flag when the named mutex already exists, so the
    // constructor has to wait for ownership itself.
    QL_mutex late(u"owned", true, true);  // blocks until the holder lets go
    saw_release = released.load();
    bool timed_out = false;
    // Probes from a third thread, because late's own thread could take the mutex again and would
    // prove nothing.
    std::thread probe([&] { owns_after = !late.lock(0, &timed_out) && timed_out; });
    probe.join();
    late.unlock();
  });
  ASSERT_TRUE(FakeClock::wait_for_blocked_waiters(1));
  // Set before the unlock, so late can get past its constructor only after the flag is true.
  released = true;
  EXPECT_EQ(holder.unlock(), TRUE);
  second.join();
  EXPECT_TRUE(saw_release.load());
  EXPECT_TRUE(owns_after.load());
}

TEST_F(QLSync, CreateNamedMutexGivesTheBareHandle) {
  HANDLE handle = QL_create_named_mutex(u"bare", true, true);
  ASSERT_NE(handle, nullptr);
  QL_mutex other(u"bare", true, false);
  bool timed_out = false;
  on_other_thread([&] { EXPECT_FALSE(other.lock(0, &timed_out)); });
  EXPECT_TRUE(timed_out);
  // Succeeds only because this thread got ownership at creation; the caller also has to close the
  // handle.
  EXPECT_TRUE(ReleaseMutex(handle));
  CloseHandle(handle);
}

TEST_F(QLSync, ScopeGuardHoldsForItsScope) {
  QL_mutex mutex(nullptr, false, false);
  bool taken = true;
  {
    QL_mutex_lock guard(&mutex);
    on_other_thread([&] { taken = mutex.lock(0, nullptr); });
    EXPECT_FALSE(taken);
  }
  on_other_thread([&] {
    taken = mutex.lock(0, nullptr);
    mutex.unlock();
  });
  EXPECT_TRUE(taken);
  // A guard over a null mutex is allowed and does nothing.
  QL_mutex_lock nothing(nullptr);
}

TEST_F(QLSync, DestroyingAMutexDoesNotReleaseIt) {
  HANDLE copy = nullptr;
  {
    QL_mutex mutex(u"kept", true, true);
    // A second handle keeps the named object alive after the QL_mutex has closed its own, so its
    // state can still be examined.
    copy = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\kept");
  }
  bool free_elsewhere = true;
  on_other_thread([&] { free_elsewhere = WaitForSingleObject(copy, 0) != WAIT_TIMEOUT; });
  EXPECT_FALSE(free_elsewhere);
  // Ownership stayed with this thread, not with the destroyed object, so releasing through the
  // other handle works.
  EXPECT_TRUE(ReleaseMutex(copy));
  CloseHandle(copy);
}

TEST_F(QLSync, EventSetResetWait) {
  for (bool manual : {false, true}) {
    QL_event event(u"ev", false, manual);
    EXPECT_FALSE(event.wait(0));
    EXPECT_TRUE(event.set());
    QL_event same(u"ev", false, !manual);  // opened as it is
    EXPECT_TRUE(same.wait(0));
    // With auto reset the wait through same has used up the signal, so this one fails; with manual
    // reset the signal stays. The expected value is therefore manual itself.
    EXPECT_EQ(event.wait(0), manual);
    EXPECT_TRUE(event.reset());
    EXPECT_FALSE(event.wait(0));
  }
}

TEST_F(QLSync, FailedCreationLeavesANullHandleThatFails) {
  QL_mutex mutex(u"clash", true, false);
  // Kernel objects of different kinds share one namespace, so an event cannot be created under a
  // mutex's name. The wrapper keeps a null handle, and its calls return false.
  QL_event event(u"clash", true, false);  // the name is a mutex's
  EXPECT_EQ(event.handle(), nullptr);
  EXPECT_FALSE(event.set());
  EXPECT_FALSE(event.reset());
  EXPECT_FALSE(event.wait(0));
  QL_mutex also(u"clash", true, true);  // fine: same kind
  QL_timer timer(u"clash", true, false);
  EXPECT_EQ(timer.handle(), nullptr);
  EXPECT_FALSE(timer.set(10, false));
  EXPECT_FALSE(timer.wait());
  also.unlock();
}

// due is in units of 100 nanoseconds, negative for a time relative to now: 1500 ms times 10000
// gives -15000000. period stays in milliseconds and is 0 for a single shot.
struct TimerCase {
  unsigned ms;
  bool periodic;
  LONGLONG due;
  LONG period;
};

TEST_F(QLSync, TimerSetPassesDueTimeAndPeriod) {
  const TimerCase cases[] = {{1500, false, -15000000LL, 0},
                             {1500, true, -15000000LL, 1500},
                             {300000, false, -3000000000LL, 0},  // past 32 bits
                             {0xFFFFFFFFu, false, -42949672950000LL, 0}};
  QL_timer timer(nullptr, false, false);
  for (const TimerCase& c : cases) {
    ASSERT_TRUE(timer.set(c.ms, c.periodic));
    LONGLONG due = 0;
    // Starts at -1, so a period of 0 is known to have been written.
    LONG period = -1;
    ASSERT_TRUE(zph::platform::timer_last_setting(timer.handle(), &due, &period));
    EXPECT_EQ(due, c.due) << c.ms;
    EXPECT_EQ(period, c.period) << c.ms;
  }
  EXPECT_TRUE(timer.cancel());
}

TEST_F(QLSync, TimerWaitsOnTheClock) {
  zph::platform::ScopedFakeClock clock;
  QL_timer timer(u"tick", true, false);
  EXPECT_EQ(std::u16string(timer.name()), u"Global\\tick");
  // One setting serves all three rounds, because the timer is periodic. Each expiry lets one
  // waiter through, and the next round has to wait for another 250.
  ASSERT_TRUE(timer.set(250, true));
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> fired{false};
    std::thread waiter([&] { fired = timer.wait(); });
    // The clock must not move before the waiter is in its wait; only then does the check that it
    // has not fired mean anything.
    ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
    EXPECT_FALSE(fired.load());
    clock->advance(250);
    waiter.join();
    EXPECT_TRUE(fired.load());
  }
}

DWORD WINAPI finish(LPVOID) { return 3; }

TEST_F(QLSync, ThreadClosesItsHandle) {
  HANDLE handle = nullptr;
  {
    QL_thread thread;
    EXPECT_EQ(thread.handle(), nullptr);
    handle = CreateThread(nullptr, 0, finish, nullptr, 0, nullptr);
    // The wrapper takes over the handle and closes it when it goes out of scope, so the test must
    // not close it again.
    thread.store(handle);
    EXPECT_EQ(thread.handle(), handle);
    EXPECT_EQ(WaitForSingleObject(thread.handle(), INFINITE), WAIT_OBJECT_0);
  }
  // The value is now a closed handle, so the wait fails; a handle left open would report the ended
  // thread as signalled.
  EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
}

}  // namespace
