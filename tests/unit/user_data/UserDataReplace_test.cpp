// The loaded user replaced while other threads read it under the controller lock: the hint
// is replaced only inside the load mutex, and the user and hint change only under the lock
// the control was given, whoever changes them (a load, a failed load that drops the user, an
// assignment from a control the pinged users hold).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "UserDataTestSupport.h"
#include "authprovider/UserDataControl.h"
#include "base/ComputerName.h"
#include "platform/fake_clock.h"
#include "platform/settings.h"

namespace {

using namespace vyr::zph::authprovider;

constexpr const char16_t* kDoe = u"{D0E00000-0000-0000-0000-000000000001}";
constexpr const char16_t* kRoe = u"{D0E00000-0000-0000-0000-000000000002}";
constexpr int kLocal = UserDataControl::kLoadLocal;

class Replace : public UserDataFixture {
 protected:
  void SetUp() override {
    UserDataFixture::SetUp();
    storeUser(makeUser(kDoe, u"jdoe"));
    storeUser(makeUser(kRoe, u"rroe"));
    loaded.setReplacementLock(&controllerLock);
    ASSERT_EQ(loaded.loadUserData(kLocal, UserHint(Hint_UUID, kDoe), false, nullptr), 0);
  }

  void TearDown() override {
    vyr::zph::base::setComputerNameQuery(nullptr);
    for (const char* name : {"user_name", "domain_name"}) zph::platform::clear_setting(name);
    UserDataFixture::TearDown();
  }

  std::recursive_mutex controllerLock;
  UserDataControl loaded;
};

// A load holds the load mutex while it checks the Windows logon user; the computer-name query
// of that check keeps it there until the gate opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

BOOL heldComputerNameQuery(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD) {
  Gate& g = gate();
  std::unique_lock<std::mutex> guard(g.lock);
  g.entered = true;
  g.changed.notify_all();
  g.changed.wait(guard, [&] { return g.open; });
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(Replace, TheHintChangesOnlyOnceTheLoadMutexIsHeld) {
  zph::platform::set_setting("domain_name", "CORP");
  zph::platform::set_setting("user_name", "jdoe");
  vyr::zph::base::setComputerNameQuery(&heldComputerNameQuery);
  UserDataControl other;
  std::thread holder(
      [&] { other.loadUserData(kLocal, UserHint(Hint_UUID, kDoe), false, nullptr); });
  bool entered = false;
  {
    std::unique_lock<std::mutex> guard(gate().lock);
    entered =
        gate().changed.wait_for(guard, std::chrono::seconds(20), [] { return gate().entered; });
  }
  int result = -1;
  std::thread loader(
      [&] { result = loaded.loadUserData(kLocal, UserHint(Hint_UUID, kRoe), false, nullptr); });
  const bool waiting = entered && zph::platform::FakeClock::wait_for_blocked_waiters(1);
  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> reader(controllerLock);
    hint = loaded.getHint().value;
  }
  {
    std::lock_guard<std::mutex> guard(gate().lock);
    gate().open = true;
    gate().changed.notify_all();
  }
  holder.join();
  loader.join();
  vyr::zph::base::setComputerNameQuery(nullptr);
  ASSERT_TRUE(waiting) << "the second load did not wait for the first";
  EXPECT_EQ(hint, kDoe) << "replaced before its load began";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(loaded.getHint().value, kRoe);
}

struct Writer {
  const char* name;
  // One change of the loaded user; `round` alternates between the two users.
  std::function<void(UserDataControl& loaded, int round)> change;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class Writers : public Replace, public ::testing::WithParamInterface<Writer> {};

// The lock-timer thread reads the logon name under the controller lock while the
// synchronisation or the controller thread replaces the user (seen by ThreadSanitizer when
// a change is made outside the lock).
TEST_P(Writers, ReplaceTheUserOnlyUnderTheLock) {
  std::atomic<bool> done{false};
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      std::lock_guard<std::recursive_mutex> guard(controllerLock);
      std::u16string name;
      loaded.getActiveUser(Hint_Name, name);
      const std::u16string hint = loaded.getHint().value;
      EXPECT_TRUE(name.empty() || name == u"CORP\\jdoe" || name == u"CORP\\rroe") << "torn";
      EXPECT_FALSE(hint.empty());
      ++reads;
    }
  });
  for (int round = 0; round < 8; ++round) GetParam().change(loaded, round);
  done.store(true);
  reader.join();
  EXPECT_GT(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Writers,
    ::testing::Values(
        Writer{"Load",
               [](UserDataControl& loaded, int round) {
                 ASSERT_EQ(loaded.loadUserData(kLocal, UserHint(Hint_UUID, round % 2 ? kDoe : kRoe),
                                               false, nullptr),
                           0);
               }},
        Writer{"FailedLoadThatDrops",
               [](UserDataControl& loaded, int round) {
                 const UserHint hint =
                     round % 2 ? UserHint(Hint_UUID, kDoe) : UserHint(Hint_Name, u"CORP\\nobody");
                 loaded.loadUserData(kLocal, hint, true, nullptr);
               }},
        Writer{"AssignmentFromAnotherControl",
               [](UserDataControl& loaded, int round) {
                 UserDataControl found;
                 ASSERT_EQ(found.loadUserData(kLocal, UserHint(Hint_UUID, round % 2 ? kDoe : kRoe),
                                              false, nullptr),
                           0);
                 loaded = found;
               }}),
    [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
