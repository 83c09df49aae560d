// The module's wiring: a controller made from the module's collaborators starts and ends with
// every part real, and the adapters answer the controller's questions from the shared objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AuthDoubles.h"
#include "AuthTestSupport.h"
#include "VaultDevice.h"
#include "VaultProtocol.h"
#include "authprovider/AuthControl.h"
#include "base/Exceptions.h"
#include "module/ModuleAdapters.h"
#include "module/ModuleDependencies.h"
#include "platform/fake_clock.h"
#include "platform/identity.h"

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

// The module's vault client against the vault stand-in, the rest doubles: the screen-lock
// time-out ends when the vault's locked-access time has run out, not at the policy's minutes.
class ModuleVaultScreenLockTest : public AuthTraceTest {
 protected:
  void SetUp() override {
    AuthTraceTest::SetUp();
    ASSERT_TRUE(zph::platform::add_account({u"S-1-5-21-100-200-300-1001", u"DOM", u"alice"}));
    zph::platform::register_device(
        zph::vault::kDeviceName,
        std::make_shared<zph::vault::VaultDevice>(std::make_shared<zph::vault::VaultStore>(3000),
                                                  zph::vault::TestControls::kRefused));
  }
  void TearDown() override {
    control.reset();
    zph::platform::unregister_device(zph::vault::kDeviceName);
    AuthTraceTest::TearDown();
  }

  auth_doubles::Doubles doubles;
  std::unique_ptr<AuthControl> control;
};

TEST_F(ModuleVaultScreenLockTest, TheTimeOutEndsWhenTheVaultsLockedAccessTimeHasRunOut) {
  std::shared_ptr<auth_doubles::World> world = doubles.world;
  world->bools[u"enable_windows_screen_lock"] = true;
  world->ints[u"windows_screen_lock_minutes"] = 5;
  auto deps = doubles.dependencies();
  deps->vault = zph_module_dependencies()->vault;
  control = std::make_unique<AuthControl>(deps);
  control->addEvent(makeAuthEvent(SCREEN_LOCK, REASON_PLAIN));
  ASSERT_TRUE(control->hasLockTimer());
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  clock_->advance(2999);
  ASSERT_TRUE(zph::platform::FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(world->count("dialogs.abort"), 0) << "a millisecond is left";
  clock_->advance(1);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete")) << "still locked after 3000 ms";
  EXPECT_EQ(world->count("dialogs.abort"), 1);
  EXPECT_FALSE(control->hasLockTimer());
  EXPECT_EQ(traceCount(u"NK_vault_driver_com::check_user_bkeys_locked_access"), 2 * 2)
      << "asked at the lock and when its time was up";
}

}  // namespace
