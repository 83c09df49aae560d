// Named objects shared with another process, and a mutex left by a killed one.
#include <signal.h>

#include <thread>

#include "platform/fake_clock.h"
#include "platform/settings.h"
#include "platform/synch.h"
#include "sync_test_support.h"

namespace {

using sync_test::spawn_child;
using sync_test::wait_child;

class CrossProcess : public sync_test::RootedTest {};

TEST_F(CrossProcess, GlobalEventAndMutexAreShared) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\xp-event");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\xp-mutex");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(mutex, nullptr);

  EXPECT_EQ(wait_child(spawn_child({"signal", "Global\\xp-event"})), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  EXPECT_EQ(wait_child(spawn_child({"try", "Global\\xp-mutex"})), 1);  // we hold it
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(wait_child(spawn_child({"try", "Global\\xp-mutex"})), 0);
  CloseHandle(event);
  CloseHandle(mutex);
}

// The setter's last handle goes right after the set; ours keeps the object and its signal.
// Even rounds wait while the child runs, odd ones only once it has gone.
TEST_F(CrossProcess, AutoResetEventSetByAnExitingProcessIsNotLost) {
  constexpr DWORD kPatienceMs = 20000;  // only ever waited out when a signal is lost
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Global\\xp-auto");
  ASSERT_NE(event, nullptr);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int child = spawn_child({"signal", "Global\\xp-auto"});
    ASSERT_GT(child, 0);
    const bool gone_first = round % 2 == 1;
    if (gone_first) {
      ASSERT_EQ(wait_child(child), 0);
    }
    ASSERT_EQ(WaitForSingleObject(event, kPatienceMs), WAIT_OBJECT_0);
    if (!gone_first) {
      ASSERT_EQ(wait_child(child), 0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the wait took the signal
  }
  CloseHandle(event);
}

TEST_F(CrossProcess, LocalNamesStayInTheirSession) {
  zph::platform::set_setting("session_id", "1");
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\xp-local");
  HANDLE global = CreateEventW(nullptr, TRUE, FALSE, u"Global\\xp-global");
  EXPECT_EQ(wait_child(spawn_child({"exists", "Local\\xp-local", "1"})), 0);
  EXPECT_EQ(wait_child(spawn_child({"exists", "Local\\xp-local", "2"})), 1);
  EXPECT_EQ(wait_child(spawn_child({"exists", "Global\\xp-global", "2"})), 0);
  CloseHandle(local);
  CloseHandle(global);
  zph::platform::clear_setting("session_id");
}

// Every process here shares one Linux session; the identity is what keeps "Local\" apart.
TEST_F(CrossProcess, LocalNamesBelongToTheIdentitysSession) {
  constexpr char kOwner[] = "S-1-5-21-7-8-9-1001";
  zph::platform::set_setting("identity_sid", kOwner);
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\xp-identity");
  ASSERT_NE(local, nullptr);
  struct Case {
    const char* sid;
    int exists;  // the child's exit code: 0 when it finds the event
  };
  for (const Case& c : {Case{kOwner, 0}, Case{"S-1-5-21-7-8-9-1002", 1}, Case{"S-1-5-18", 1}}) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(wait_child(spawn_child({"exists_as", "Local\\xp-identity", c.sid})), c.exists);
  }
  CloseHandle(local);
  zph::platform::clear_setting("identity_sid");
}

TEST_F(CrossProcess, MutexOfKilledProcessIsAcquiredAsAbandoned) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\xp-left");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Global\\xp-ready");
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int child = spawn_child({"hold", "Global\\xp-left", "Global\\xp-ready"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  kill(child, SIGKILL);
  EXPECT_EQ(wait_child(child), -1);
  HANDLE both[] = {other, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(ready);
  CloseHandle(other);
}

TEST_F(CrossProcess, WaiterNoticesOwnerDeathWhileBlocked) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\xp-later");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Global\\xp-ready2");
  int child = spawn_child({"hold", "Global\\xp-later", "Global\\xp-ready2"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  std::thread killer([child] {
    ASSERT_TRUE(zph::platform::FakeClock::wait_for_blocked_waiters(1));
    kill(child, SIGKILL);
    wait_child(child);
  });
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED_0);
  killer.join();
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(ready);
}

}  // namespace
