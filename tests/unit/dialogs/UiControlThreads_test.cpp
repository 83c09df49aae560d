// The bridge's blocking waits with several threads: abort ends a dialog that never answers,
// abort racing a dialog call never leaves it waiting, and a Done wakes only its own call.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "DialogTestSupport.h"
#include "authprovider/UiControl.h"
#include "dialogs/DialogJournal.h"

using namespace vyr::zph::authprovider;
using dialogs_test::someUser;

namespace {

class UiControlThreadsTest : public dialogs_test::DialogRoot {
 protected:
  void TearDown() override {
    control.reset();
    DialogRoot::TearDown();
  }
  UiControl& bridge() {
    if (!control) control = std::make_unique<UiControl>(&policy, &users);
    return *control;
  }
  // Waits for a call that must end; on a hang the dialogs are aborted so the test ends.
  template <typename Result>
  Result finish(std::future<Result>& running) {
    if (running.wait_for(dialogs_test::kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "a dialog call did not end";
      control->abort();
    }
    return running.get();
  }

  dialogs_test::FakePolicy policy;
  dialogs_test::FakeUserData users;
  std::unique_ptr<UiControl> control;
};

TEST_F(UiControlThreadsTest, AbortEndsADialogThatNeverAnswers) {
  writeScript("dialog Authenticate\nnever\nend\n");
  vyr::zph::ui::Credentials credentials;
  credentials.flags = 3;
  bridge();
  auto running = std::async(std::launch::async, [&] {
    return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
  });
  ASSERT_TRUE(vyr::zph::ui::journal::waitForCount(1, 20000));
  bridge().abort();
  EXPECT_TRUE(finish(running));  // the dialog was started; it ended as cancelled
  AuthSelection selection = AUTHENTICATE_PASSWORD;
  QL_string secret;
  bool newPassword = false;
  bridge().getAuthenticateResponse(selection, secret, newPassword);
  EXPECT_EQ(selection, AUTHENTICATE_CANCEL);
}

TEST_F(UiControlThreadsTest, AbortRacingADialogCallNeverLeavesItWaiting) {
  // The call has passed the abort test and is inside the library, its dialog not yet running,
  // when abort comes: abort must wait for the call, or its close misses the dialog.
  writeScript("dialog GetUsername\nhold Local\\dialog-held\nnever\nend\n");
  std::future<bool> calling;  // made before the release, so a failed assertion releases first
  dialogs_test::HeldCall held(u"Local\\dialog-held");
  ASSERT_TRUE(held.ready());
  bridge();
  calling = std::async(std::launch::async, [&] { return bridge().getUserName(QL_string(u"x")); });
  ASSERT_TRUE(vyr::zph::ui::journal::waitForCount(1, 20000));  // the call reached the library
  auto aborting = std::async(std::launch::async, [&] { bridge().abort(); });
  // A sound abort cannot end while the call is held; an unsound one ends at once, and is
  // given the time to before the call goes on.
  const bool abortEndedFirst =
      aborting.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  EXPECT_FALSE(abortEndedFirst) << "abort ended while a dialog call was inside the library";
  held.release();
  finish(calling);
  aborting.get();
  // The close came after the call: the dialog it started was closed, and no later call starts.
  const auto calls = vyr::zph::ui::journal::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("CloseRunningDialogs", 0), 0u) << calls[1];
  EXPECT_FALSE(bridge().getUserName(QL_string(u"x")));
  bridge().abortComplete();
}

// Many rounds of an unheld call starting just as abort comes: never left waiting.
TEST_F(UiControlThreadsTest, AbortsAndCallsStartingTogetherNeverLeaveACallWaiting) {
  writeScript("dialog GetUsername\nnever\nrepeat\nend\n");
  bridge();  // made before the threads use it
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    auto running = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return bridge().getUserName(QL_string(u"x"));
    });
    go = true;
    bridge().abort();
    finish(running);  // either refused by the flag or closed by the abort
    bridge().abortComplete();
  }
}

TEST_F(UiControlThreadsTest, ADoneWakesOnlyTheCallItAnswers) {
  writeScript("dialog Authenticate\nnever\nend\ndialog ShowError\ndone 0\nrepeat\nend\n");
  vyr::zph::ui::Credentials credentials;
  credentials.flags = 3;
  bridge();
  auto authenticating = std::async(std::launch::async, [&] {
    return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
  });
  ASSERT_TRUE(vyr::zph::ui::journal::waitForCount(1, 20000));
  // An error shown from another thread meanwhile completes on its own index.
  auto erroring = std::async(std::launch::async, [&] { return bridge().showError(9401); });
  EXPECT_TRUE(finish(erroring));
  // A toaster's Done and one outside the slots wake nobody.
  bridge().Done(0, 10);
  bridge().Done(0, 11);
  EXPECT_EQ(authenticating.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bridge().abort();
  EXPECT_TRUE(finish(authenticating));
  AuthSelection selection = AUTHENTICATE_PASSWORD;
  QL_string secret;
  bool newPassword = false;
  bridge().getAuthenticateResponse(selection, secret, newPassword);
  EXPECT_EQ(selection, AUTHENTICATE_CANCEL);
}

TEST_F(UiControlThreadsTest, ErrorsFromTwoThreadsEachGetTheirOwnDone) {
  writeScript("dialog ShowError\ndone 0\nrepeat\nend\n");
  bridge();
  auto shower = [&] {
    int shown = 0;
    for (int i = 0; i < 50; ++i) shown += bridge().showError(9401) ? 1 : 0;
    return shown;
  };
  auto first = std::async(std::launch::async, shower);
  auto second = std::async(std::launch::async, shower);
  EXPECT_EQ(finish(first), 50);
  EXPECT_EQ(finish(second), 50);
  EXPECT_EQ(vyr::zph::ui::journal::calls().size(), 100u);
}

}  // namespace
