// The module's wiring: a controller made from the module's collaborators starts and ends with
// every part real, and the adapters answer the controller's questions from the shared objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AuthTestSupport.h"
#include "authprovider/AuthControl.h"
#include "base/Exceptions.h"
#include "module/ModuleAdapters.h"
#include "module/ModuleDependencies.h"

namespace {

using namespace vyr::zph::authprovider;

class ModuleWiringTest : public AuthTraceTest {};

TEST_F(ModuleWiringTest, AControllerOfTheModuleStartsAndEndsWithEveryPartReal) {
  auto deps = zph_module_dependencies();
  ASSERT_TRUE(deps->serverRequests && deps->osToken && deps->makeControllerParts);
  {
    AuthControl control(deps);
    EXPECT_EQ(control.state(), NO_USER);
  }
  EXPECT_EQ(traceCount(u"not available yet"), 0);
  // The synchronisation thread was made with the controller and ended with it.
  EXPECT_EQ(traceCount(u"vyr::zph::authprovider::PostAuthSync::PostAuthSync"), 1);
  EXPECT_GE(traceCount(u"vyr::zph::authprovider::PostAuthSync::end"), 1);
}

class ModuleUserDataTest : public AuthTraceTest {
 protected:
  std::shared_ptr<UserDataRecords> records = std::make_shared<UserDataRecords>();
  ModuleUserData user{records, nullptr};
};

TEST_F(ModuleUserDataTest, WithoutAUserNothingIsAssignedOrNamed) {
  EXPECT_FALSE(user.isUserLoaded());
  EXPECT_EQ(user.logonName(), u"");
  EXPECT_EQ(user.directoryId(), u"");
  EXPECT_FALSE(user.allKeysOnOsToken());
  for (TokenType type : {TOKEN_PASSWORD, TOKEN_SMARTCARD, TOKEN_OS})
    EXPECT_FALSE(user.hasToken(type)) << type;
  EXPECT_FALSE(user.isUnsynchronised());
  EXPECT_FALSE(user.wasSyncWarningShown());
  // No stored hint value: the reload fails without a load.
  EXPECT_EQ(user.hintTypeName(), u"Hint_Name");
  EXPECT_EQ(user.reloadUserData(UserDataControl::kLoadLocal, false), 9802);
}

TEST_F(ModuleUserDataTest, TheHintOfAFailedLoadIsReadAndReloaded) {
  const UserHint hint(Hint_UUID, u"id-nobody");
  EXPECT_EQ(records->loadUserData(UserDataControl::kLoadLocal, hint, false, nullptr), 9800);
  EXPECT_EQ(user.hintText(), u"id-nobody");
  EXPECT_EQ(user.hintTypeName(), u"Hint_UUID");
  EXPECT_EQ(user.reloadUserData(UserDataControl::kLoadLocal, false), 9800);
  EXPECT_FALSE(user.isUserLoaded());
}

class RecordingSync : public IPostAuthSync {
 public:
  void start(bool resetUser, bool showDialogs) override {
    calls += std::string("start ") + (resetUser ? "reset " : "keep ") + (showDialogs ? "ui" : "");
  }
  void stop() override { calls += "stop;"; }
  void end() override { calls += "end;"; }
  std::string calls;
};

TEST(SyncLinkTest, ForwardsOnceBoundAndRefusesBefore) {
  SyncLink link;
  EXPECT_THROW(link.stop(), vyr::zph::base::InitialisationFailure);
  RecordingSync sync;
  link.bind(&sync);
  link.start(true, true);
  link.stop();
  link.end();
  EXPECT_EQ(sync.calls, "start reset uistop;end;");
}

}  // namespace
