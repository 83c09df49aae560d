// The bridge when a library call throws: the call's index is free for the next dialog, and
// whatever the failed call's dialog reports later (values, Done) answers no later dialog.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>

#include "DialogLibraryDouble.h"
#include "authprovider/UiControl.h"
#include "unit/dialogs/DialogTestSupport.h"

using namespace vyr::zph::authprovider;
using dialogs_test::someUser;
using vyr::zph::ui::Credentials;

namespace {

class NoPolicy : public iUiPolicy {
 public:
  bool getBool(const QL_string&, bool*) override { return false; }
  bool getString(const QL_string&, QL_string&) override { return false; }
};

struct Operation {
  const char* kind;  // the library call it makes
  std::function<bool(UiControl&)> run;
};

const Operation kOperations[] = {
    {"GetUsername", [](UiControl& b) { return b.getUserName(QL_string(u"x")); }},
    {"ShowError", [](UiControl& b) { return b.showError(9401); }},
    {"Authenticate",
     [](UiControl& b) {
       Credentials credentials;
       credentials.flags = 3;
       return b.authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
     }},
    {"RecoveryError", [](UiControl& b) { return b.recoveryChoice(); }},
    {"NewPassword", [](UiControl& b) { return b.changePin(someUser()); }},
    {"RecoverPassword",
     [](UiControl& b) {
       Credentials credentials;
       credentials.flags = 1;
       bool option = false;
       return b.passwordRecovery(someUser(), 0, credentials, option);
     }},
};

class UiControlThrowTest : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    dialog_double::reset();
  }
  void TearDown() override {
    bridge.reset();
    dialog_double::reset();
    FreshRoot::TearDown();
  }

  // Starts op on its own thread and waits until its library call was made.
  std::future<bool> startSecond(const Operation& op) {
    auto running = std::async(std::launch::async, [&] { return op.run(*bridge); });
    if (!dialog_double::waitForCalls(2, dialogs_test::kWatchdog))
      ADD_FAILURE() << "the next dialog never reached the library: its index stayed busy";
    return running;
  }
  bool finished(std::future<bool>& running) {
    if (running.wait_for(dialogs_test::kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "a dialog call did not end";
      bridge->abort();
    }
    return running.get();
  }

  NoPolicy policy;
  dialogs_test::FakeUserData users;
  std::unique_ptr<UiControl> bridge;
};

TEST_F(UiControlThrowTest, TheNextDialogRunsAndTheFailedCallsLateDoneLeavesItWaiting) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.kind);
    dialog_double::reset();
    bridge = std::make_unique<UiControl>(&policy, &users);
    dialog_double::throwOnNextCall();
    EXPECT_THROW(op.run(*bridge), std::runtime_error);
    ASSERT_EQ(dialog_double::callCount(), 1u);
    EXPECT_EQ(dialog_double::kind(0), op.kind);

    std::future<bool> second = startSecond(op);
    dialog_double::finish(0, 0);  // the failed call's dialog ends after all
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the failed call's Done answered the next dialog";
    dialog_double::finish(1, 0);
    EXPECT_TRUE(finished(second));
    bridge.reset();
  }
}

TEST_F(UiControlThrowTest, ValuesOfTheFailedCallDoNotReachTheNextAnswer) {
  bridge = std::make_unique<UiControl>(&policy, &users);
  dialog_double::throwOnNextCall();
  EXPECT_THROW(bridge->getUserName(QL_string(u"x")), std::runtime_error);
  std::future<bool> second = startSecond(kOperations[0]);
  dialog_double::finish(0, 2, {}, {{u"Username", u"mallory"}});
  dialog_double::finish(1, 0);
  EXPECT_TRUE(finished(second));
  QL_string name(u"unchanged");
  int result = -1;
  bridge->getUserNameResponse(name, result);
  EXPECT_EQ(std::u16string(name.wstr()), u"unchanged");
  EXPECT_EQ(result, 0);
}

}  // namespace
