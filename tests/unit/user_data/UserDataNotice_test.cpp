// Overlapping loads on several threads: the notice is shown once and removed once, by the
// last load to finish, and loads run one at a time.
#include <gtest/gtest.h>

#include <thread>

#include "UserDataTestSupport.h"
#include "authprovider/UserDataControl.h"
#include "framework/QL_mutex.h"
#include "platform/fake_clock.h"

namespace {

using namespace vyr::zph::authprovider;

constexpr const char16_t* kDoe = u"{D0E00000-0000-0000-0000-000000000001}";

class Notice : public UserDataFixture {
 protected:
  void SetUp() override {
    UserDataFixture::SetUp();
    storeUser(makeUser(kDoe, u"jdoe"));
  }
};

TEST_F(Notice, OverlappingLoadsShowItOnceAndEndItOnce) {
  UserDataControl first;
  UserDataControl second;
  NoticeUi firstUi;
  NoticeUi secondUi;
  int firstResult = -1;
  int secondResult = -1;
  {
    // Holding the load mutex keeps both loads waiting after they asked for the notice.
    QL_mutex load(u"VyrZphLoadUserDataMutex", false, false);
    ASSERT_TRUE(load.lock(INFINITE, nullptr));
    std::thread a([&] {
      firstResult = first.loadUserData(UserDataControl::kLoadForced, UserHint(Hint_UUID, kDoe),
                                       false, &firstUi);
    });
    ASSERT_TRUE(zph::platform::FakeClock::wait_for_blocked_waiters(1));
    std::thread b([&] {
      secondResult = second.loadUserData(UserDataControl::kLoadOptional, UserHint(Hint_UUID, kDoe),
                                         false, &secondUi);
    });
    ASSERT_TRUE(zph::platform::FakeClock::wait_for_blocked_waiters(2));
    EXPECT_EQ(firstUi.shown, 1);
    EXPECT_EQ(secondUi.shown, 0);
    EXPECT_EQ(firstUi.ended + secondUi.ended, 0);
    load.unlock();
    a.join();
    b.join();
  }
  EXPECT_NE(firstResult, -1);
  EXPECT_NE(secondResult, -1);
  EXPECT_EQ(firstUi.shown + secondUi.shown, 1);
  EXPECT_EQ(firstUi.ended + secondUi.ended, 1);
  EXPECT_TRUE(first.wasSyncWarningShown());
  EXPECT_TRUE(second.wasSyncWarningShown());

  // Once both have finished, the next load shows it again.
  NoticeUi thirdUi;
  UserDataControl third;
  third.loadUserData(UserDataControl::kLoadOptional, UserHint(Hint_UUID, kDoe), false, &thirdUi);
  EXPECT_EQ(thirdUi.shown, 1);
  EXPECT_EQ(thirdUi.ended, 1);
}

TEST_F(Notice, LoadsOnManyThreadsAllComplete) {
  constexpr int kThreads = 6;
  UserDataControl controls[kThreads];
  int results[kThreads];
  NoticeUi ui;
  std::thread threads[kThreads];
  for (int i = 0; i < kThreads; ++i)
    threads[i] = std::thread([&, i] {
      results[i] = controls[i].loadUserData(
          i % 2 ? UserDataControl::kLoadLocal : UserDataControl::kLoadOptional,
          UserHint(Hint_UUID, kDoe), false, &ui);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2) {
      EXPECT_EQ(results[i], 0);
      EXPECT_TRUE(controls[i].isUserLoaded());
    }
  }
  // However the loads interleaved, every notice shown was removed.
  EXPECT_GE(ui.shown, 1);
  EXPECT_EQ(ui.shown.load(), ui.ended.load());
}

}  // namespace
