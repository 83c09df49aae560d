// The controller with doubles of its collaborators: the state machine and its traces, the
// policy gates, screen lock and the lock timer on the fake clock, card removal, logoff,
// kill and teardown.
#include "authprovider/AuthControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AuthDoubles.h"
#include "AuthTestSupport.h"
#include "base/Exceptions.h"
#include "framework/QL_guid.h"
#include "platform/fake_clock.h"
#include "platform/identity.h"
#include "platform/threads.h"

namespace {

using namespace vyr::zph::authprovider;
using auth_doubles::Doubles;
using zph::platform::FakeClock;

constexpr char16_t kAliceSid[] = u"S-1-5-21-100-200-300-1001";

class AuthControlTest : public AuthTraceTest {
 protected:
  void SetUp() override {
    AuthTraceTest::SetUp();
    ASSERT_TRUE(zph::platform::add_account({kAliceSid, u"DOM", u"alice"}));
    world = doubles.world;
  }
  void TearDown() override {
    control.reset();
    AuthTraceTest::TearDown();
  }
  void start() { control = std::make_unique<AuthControl>(doubles.dependencies()); }
  void add(AuthEventType type, int reason = 100) {
    control->addEvent(makeAuthEvent(type, static_cast<AuthEventReason>(reason)));
  }
  void addGetkey() {
    QL_guid id(u"{11111111-2222-3333-4444-555555555555}");
    control->addEvent(std::make_shared<const AuthEvent>(GETKEY, REASON_PLAIN,
                                                        JX_key_id(id.get_guid(), nullptr, u"1")));
  }
  // Authenticated with a password, the way a first logon leaves the controller.
  void logOn() {
    add(LOGON);
    // Back at the top of the loop: the event is off the queue.
    ASSERT_TRUE(world->waitForAfter("sync.start keep", "pinged.clear"));
    ASSERT_EQ(control->state(), USER_AUTHENTICATED);
    world->set([&] { world->passwordAuthenticated = true; });
  }
  // A sentinel the controller handles after what was queued before it (not a LOGOFF or
  // KILL, which overtake): RECOVER_CRED looks for a user or starts a recovery that fails.
  void drain() {
    world->set([&] { world->recoverResult = 1; });
    const int before =
        world->countPrefix("ops.getUserAndData") + world->countPrefix("ops.startRecoverCredential");
    add(RECOVER_CRED);
    ASSERT_TRUE(
        world->waitForPrefixes("ops.getUserAndData", "ops.startRecoverCredential", before + 1));
  }

  // Up to `count` log entries from index `mark` on.
  std::vector<std::string> entriesFrom(size_t mark, size_t count) {
    const std::vector<std::string> log = world->snapshot();
    if (mark >= log.size()) return {};
    return std::vector<std::string>(log.begin() + mark,
                                    log.begin() + std::min(log.size(), mark + count));
  }
  std::vector<std::string> lastEntries(size_t count) {
    const std::vector<std::string> log = world->snapshot();
    return std::vector<std::string>(log.end() - std::min(count, log.size()), log.end());
  }

  Doubles doubles;
  std::shared_ptr<auth_doubles::World> world;
  std::unique_ptr<AuthControl> control;
};

TEST_F(AuthControlTest, LogonLoadsAuthenticatesAndTracesEachStateChange) {
  start();
  EXPECT_EQ(control->state(), NO_USER);
  EXPECT_EQ(narrow(control->osTokenEventName()).rfind("OSToken_S-1-", 0), 0u);
  logOn();
  const std::vector<std::string> expected = {
      "sync.stop",           "ops.getUserAndData", "ops.authenticateUser change",
      "lastLogon dir-alice", "broadcast",          "pinged.clear",
      "sync.start keep",     "pinged.clear"};
  EXPECT_EQ(world->since("sync.stop"), expected);
  EXPECT_EQ(traceCount(u"zphlogon Changing m_state to 0xaa01.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon Changing m_state from 0xaa01 to 0xaa02.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon Changing m_state from 0xaa02 to 0xaa03.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon Got event LOGON off the queue.\n"), 1);
}

TEST_F(AuthControlTest, LogoffUnloadsOnlyWhenAuthenticated) {
  start();
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 0);
  logOn();
  add(LOGOFF, 105);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete", 2));
  // The keys go before the synchronisation is stopped: stopping waits for an attempt in
  // flight, and the unload itself keeps that attempt from loading them again.
  const std::vector<std::string> expected = {"ops.unloadAuthenticationKeys",
                                             "vault.remove_sso_data",
                                             "broadcast",
                                             "sync.stop",
                                             "pinged.clear",
                                             "dialogs.abortComplete"};
  EXPECT_EQ(lastEntries(expected.size()), expected);
  EXPECT_EQ(control->state(), USER_LOADED);
  EXPECT_EQ(traceCount(u"zphlogon Changing m_state from 0xaa03 to 0xaa02.\n"), 1);
}

// A step between the load and USER_AUTHENTICATED fails: the keys are in the vault while the
// state is USER_LOADED, and the end of the session must unload them all the same.
struct KeysLeftCase {
  const char* name;
  bool lastLogonThrows;  // the client database is full
  bool failAfterLoad;    // the vault loaded the keys, its reply was garbled
  const char* settled;   // the failed logon's last entry
  bool unloadSucceeds;
  bool byKill;  // the controller's destruction instead of a LOGOFF
  int unloadsAfterSecondLogoff;
};

void PrintTo(const KeysLeftCase& c, std::ostream* os) { *os << c.name; }

class KeysLeft : public AuthControlTest, public ::testing::WithParamInterface<KeysLeftCase> {};

TEST_P(KeysLeft, AreUnloadedWhateverTheState) {
  const KeysLeftCase& c = GetParam();
  world->lastLogonThrows = c.lastLogonThrows;
  world->failAfterLoad = c.failAfterLoad;
  world->unloadSucceeds = c.unloadSucceeds;
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor(c.settled));
  drain();
  ASSERT_EQ(control->state(), USER_LOADED);
  if (c.byKill) {
    control.reset();
    EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 1);
    return;
  }
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 1);
  EXPECT_EQ(control->state(), USER_LOADED);
  // Only a successful unload ends the need: after it a logoff has nothing to unload.
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete", 2));
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), c.unloadsAfterSecondLogoff);
}

INSTANTIATE_TEST_SUITE_P(FailedSteps, KeysLeft,
                         ::testing::Values(KeysLeftCase{"DatabaseFull", true, false,
                                                        "dialogs.showError 9902", true, false, 1},
                                           KeysLeftCase{"GarbledVaultReply", false, true,
                                                        "sync.start reset", true, false, 1},
                                           KeysLeftCase{"UnloadFailsAndIsTriedAgain", true, false,
                                                        "dialogs.showError 9902", false, false, 2},
                                           KeysLeftCase{"Shutdown", true, false,
                                                        "dialogs.showError 9902", true, true, 0}),
                         [](const ::testing::TestParamInfo<KeysLeftCase>& info) {
                           return std::string(info.param.name);
                         });

// LOGOFF or KILL while an attempt of the real synchronisation waits on a server that does
// not answer: the keys go at once. The server is let go only after they are seen gone.
class SilentServer : public AuthControlTest, public ::testing::WithParamInterface<AuthEventType> {};

TEST_P(SilentServer, KeysGoWhileTheAttemptWaits) {
  doubles.realSync = true;
  world->holdReload = true;
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.reload waiting"));  // the attempt after the logon
  ASSERT_EQ(control->state(), USER_AUTHENTICATED);
  std::thread ending;
  if (GetParam() == KILL)
    ending = std::thread([&] { control.reset(); });
  else
    add(LOGOFF);
  const bool unloaded = world->waitFor("ops.unloadAuthenticationKeys");
  const bool attemptStillWaiting = world->get(world->holdReload);
  world->set([&] { world->holdReload = false; });
  if (ending.joinable()) ending.join();
  EXPECT_TRUE(unloaded);
  EXPECT_TRUE(attemptStillWaiting);
  if (GetParam() == LOGOFF) {
    ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
    EXPECT_EQ(control->state(), USER_LOADED);
  }
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, SilentServer, ::testing::Values(LOGOFF, KILL),
                         [](const ::testing::TestParamInfo<AuthEventType>& info) {
                           return std::string(info.param == KILL ? "Kill" : "Logoff");
                         });

// The host's logoff and the user-mode thread's logoff event arrive together: the second
// LOGOFF comes while the first completes its abort. No dialog may stay aborted after both.
TEST_F(AuthControlTest, SecondLogoffWhileTheFirstCompletesLeavesNoDialogAborted) {
  start();
  world->set([&] { world->holdAbortComplete = true; });
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));  // held just after clearing
  add(LOGOFF);
  world->set([&] { world->holdAbortComplete = false; });
  drain();
  EXPECT_FALSE(world->get(world->aborted));
  EXPECT_EQ(world->count("dialogs.abort"), world->count("dialogs.abortComplete"));
}

// SYNC_USER reloads the user the synchronisation reloads too: the synchronisation is stopped
// first (stop waits for an attempt in flight) and started again unless the user is gone.
struct SyncUserCase {
  const char* name;
  bool userVanishes;
  std::vector<std::string> calls;
};

void PrintTo(const SyncUserCase& c, std::ostream* os) { *os << c.name; }

class SyncUser : public AuthControlTest, public ::testing::WithParamInterface<SyncUserCase> {};

TEST_P(SyncUser, ReloadsWithTheSynchronisationStopped) {
  start();
  logOn();
  world->set([&] { world->reloadDropsUser = GetParam().userVanishes; });
  const size_t mark = world->snapshot().size();
  add(SYNC_USER);
  ASSERT_TRUE(world->waitForAfter("ops.reloadAuthenticationKeys", "pinged.clear"));
  EXPECT_EQ(entriesFrom(mark, GetParam().calls.size()), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Users, SyncUser,
    ::testing::Values(SyncUserCase{"StillLoaded",
                                   false,
                                   {"sync.stop", "ops.reloadAuthenticationKeys", "sync.start keep",
                                    "pinged.clear"}},
                      SyncUserCase{"Vanished",
                                   true,
                                   {"sync.stop", "ops.reloadAuthenticationKeys", "pinged.clear"}}),
    [](const ::testing::TestParamInfo<SyncUserCase>& info) {
      return std::string(info.param.name);
    });

// The recovery reloads the user after its dialog: likewise stopped first, started after.
TEST_F(AuthControlTest, RecoveryReloadsWithTheSynchronisationStopped) {
  start();
  logOn();
  const size_t mark = world->snapshot().size();
  add(RECOVER_CRED);
  ASSERT_TRUE(world->waitForAfter("ops.startRecoverCredential", "pinged.clear"));
  const std::vector<std::string> expected = {"sync.stop", "ops.startRecoverCredential",
                                             "sync.start keep"};
  EXPECT_EQ(entriesFrom(mark, expected.size()), expected);
}

TEST_F(AuthControlTest, PolicyGatesKeyRequestsWindowsLogonAndAuthentication) {
  world->userFound = false;
  start();
  // No "enable_auth_on_file_access": the key request is dropped before any lookup.
  addGetkey();
  drain();
  EXPECT_EQ(world->count("ops.getUserAndData silent"), 0);
  // No "enable_windows_logon": LOGON/104 never reaches the queue.
  add(LOGON, 104);
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON Windows logon to the queue.\n"), 0);

  world->set([&] {
    world->bools[u"enable_auth_on_file_access"] = true;
    world->userFound = true;
  });
  addGetkey();
  ASSERT_TRUE(world->waitFor("ops.authenticateUser silent change"));
  EXPECT_EQ(world->count("ops.getUserAndData silent"), 1);

  world->set([&] {
    world->bools[u"enable_authentication"] = false;
    world->bools[u"enable_windows_logon"] = true;
  });
  add(LOGON, 104);
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON Windows logon to the queue.\n"), 1);
  add(LOGON, 100);
  ASSERT_TRUE(world->waitFor("dialogs.showMessage 3108"));
  // LOGON/104, queued first, was handled before and showed nothing.
  EXPECT_EQ(traceCount(u"zphlogon Got event LOGON Windows logon off the queue.\n"), 1);
  EXPECT_EQ(world->count("dialogs.showMessage 3108"), 1);
}

TEST_F(AuthControlTest, AnEventsPolicyTestsFetchThePolicyOnceAndTheNextEventSeesAChange) {
  world->bools[u"enable_auth_on_file_access"] = true;
  start();
  auto fetches = [&] {
    std::lock_guard<std::mutex> guard(world->lock);
    return world->policyFetches;
  };
  const int before = fetches();
  addGetkey();
  ASSERT_TRUE(world->waitFor("ops.authenticateUser silent change"));
  // "enable_authentication" and "enable_auth_on_file_access" from one reader.
  EXPECT_EQ(fetches() - before, 1);
  world->set([&] { world->bools[u"enable_authentication"] = false; });
  add(LOGON, 100);
  ASSERT_TRUE(world->waitFor("dialogs.showMessage 3108"));
  EXPECT_EQ(fetches() - before, 2);
}

TEST_F(AuthControlTest, ChangeUserIsHandledAgainAtOnceWithANameAsk) {
  world->authResults = {AUTH_CHANGE_USER, AUTH_SUCCESS};
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitForAfter("sync.start keep", "pinged.clear"));
  const std::vector<std::string> expected = {"sync.stop",
                                             "ops.getUserAndData",
                                             "ops.authenticateUser change",
                                             "sync.stop",
                                             "ops.getUserAndData ask",
                                             "ops.authenticateUser change",
                                             "lastLogon dir-alice",
                                             "broadcast",
                                             "pinged.clear",
                                             "sync.start keep",
                                             "pinged.clear"};
  EXPECT_EQ(world->since("sync.stop"), expected);
  EXPECT_EQ(traceCount(u"zphlogon Got event LOGON off the queue.\n"), 2);
  EXPECT_EQ(traceCount(u"zphlogon Changing m_state from 0xaa02 to 0xaa01.\n"), 1);
}

TEST_F(AuthControlTest, InvalidUserIsRemovedAndTheNextQueuedEventAsksForAName) {
  world->authResults = {AUTH_INVALID_USER};
  world->holdGetUser = true;
  world->bools[u"enable_windows_logon"] = true;
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.getUserAndData"));
  add(LOGON, 104);
  world->set([&] { world->holdGetUser = false; });
  ASSERT_TRUE(world->waitFor("ops.getUserAndData ask"));
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(traceCount(u"zphlogon Got event LOGON off the queue.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon Got event LOGON Windows logon off the queue.\n"), 1);
}

TEST_F(AuthControlTest, FailedExceptionIsShownAndQueuedEventsGoOnWithoutANewSignal) {
  world->holdGetUser = true;
  world->throwInAuthenticate = true;
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.getUserAndData"));
  add(RECOVER_CRED);  // queued while the logon runs
  world->set([&] { world->holdGetUser = false; });
  ASSERT_TRUE(world->waitFor("dialogs.showError 9424"));
  ASSERT_TRUE(world->waitFor("ops.startRecoverCredential changes"));
  EXPECT_EQ(traceCount(u"UNHANDLED exception 9424 unload failed.\n"), 1);

  world->set([&] {
    world->throwInAuthenticate = false;
    world->throwNonStandard = true;
  });
  addGetkey();  // dropped by policy: the thread is still alive and takes events
  world->set([&] { world->bools[u"enable_auth_on_file_access"] = true; });
  add(LOGON);
  ASSERT_TRUE(world->waitFor("dialogs.showError 9000"));
}

TEST_F(AuthControlTest, DefactoLogoffThenSuccessIsAuthenticatedAgain) {
  start();
  logOn();
  world->set([&] {
    world->loadedKeyCount = 0;  // someone emptied the vault
    world->userLoaded = true;
  });
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.authenticateUser"));  // no user change for a logged-on user
  ASSERT_TRUE(world->waitFor("sync.start keep", 2));
  EXPECT_EQ(
      traceCount(
          u"Detected defacto logoff: keys have been unloaded. Switching to USER_LOADED state.\n"),
      1);
  EXPECT_EQ(world->count("password.keysUnloaded"), 1);
  EXPECT_EQ(world->count("ostoken.keysUnloaded"), 1);
  EXPECT_EQ(control->state(), USER_AUTHENTICATED);
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 2);
}

TEST_F(AuthControlTest, DefactoLogoffStopsTheSynchronisationBeforeUnloadingKeys) {
  start();
  logOn();
  world->set([&] { world->loadedKeyCount = 0; });
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ostoken.keysUnloaded"));
  drain();
  const std::vector<std::string> log = world->snapshot();
  const auto counted = std::find(log.begin(), log.end(), "keys.count DOM\\alice");
  ASSERT_NE(counted, log.end());
  const std::vector<std::string> expected = {"keys.count DOM\\alice", "sync.stop",
                                             "ops.unloadAuthenticationKeys"};
  EXPECT_EQ(
      std::vector<std::string>(counted, counted + std::min<ptrdiff_t>(3, log.end() - counted)),
      expected);
}

TEST_F(AuthControlTest, LoggedOnUserWithEveryCredentialIsNotAskedAgain) {
  start();
  logOn();
  add(LOGON);
  drain();
  EXPECT_EQ(world->count("ops.authenticateUser"), 0);
  EXPECT_EQ(world->count("ops.authenticateUser change"), 1);
  EXPECT_EQ(world->count("ops.reloadAuthenticationKeys pinged"), 1);
  EXPECT_EQ(traceCount(u"zphlogon attempting to logon when already logged-on.\n"), 1);
}

TEST_F(AuthControlTest, RefreshedUserGoneStartsOverWithANameAsk) {
  start();
  logOn();
  world->set([&] { world->reloadDropsUser = true; });
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.getUserAndData ask"));
  EXPECT_EQ(
      traceCount(u"zphlogon setting force_change_user to true, because isUserLoaded failed.\n"), 1);
}

TEST_F(AuthControlTest, OsTokenLogonsSkipTheDialog) {
  world->bools[u"enable_windows_logon"] = true;
  world->allKeysOnOsToken = true;
  start();
  add(LOGON, 104);
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(world->count("ops.doOStoken"), 1);
  EXPECT_EQ(world->count("ops.getUserAndData"), 1);
  EXPECT_EQ(world->count("ops.authenticateUser change"), 0);
  EXPECT_EQ(control->state(), USER_AUTHENTICATED);

  control.reset();
  world->set([&] {
    world->log.clear();
    world->allKeysOnOsToken = false;
    world->osTokenAuthenticated = false;
  });
  start();
  add(LOGON, 103);
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(world->count("ops.getUserAndData domain"), 1);
  EXPECT_EQ(world->count("ops.doOStoken"), 1);
  EXPECT_EQ(world->count("ops.authenticateUser change"), 0);
}

TEST_F(AuthControlTest, DroppedUserRecordIsReloadedOrReportedWithoutAHint) {
  // The user is found but its record is not loaded: reload by the stored hint, with dialogs.
  world->foundUserLoads = false;
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor("user.reloadUserData 2 dialogs"));
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(world->count("ops.authenticateUser change"), 1);

  control.reset();
  world->set([&] {
    world->log.clear();
    world->userLoaded = false;
    world->hint.clear();
  });
  start();
  add(LOGON);
  ASSERT_TRUE(world->waitFor("dialogs.showError 9802"));
  // Not authenticated: handled again at once with a name ask, which the user cancels.
  ASSERT_TRUE(world->waitFor("ops.getUserAndData ask"));
  world->set([&] { world->userFound = false; });
  drain();
  EXPECT_GE(traceCount(u"No username supplied with hint type Hint_Name. Fail.\n"), 1);
  EXPECT_EQ(traceCount(u"zphlogon not doing auth UI because the user is not loaded. Setting "
                       u"auth_result = AUTH_CHANGE_USER instead.\n"),
            world->count("dialogs.showError 9802"));
  EXPECT_EQ(world->count("ops.authenticateUser change"), 0);
}

TEST_F(AuthControlTest, RecoveryQueuesTheContinuingLogon) {
  // The recovery was started for the password (the controller's default) and recovered the
  // smartcard: the continuing logon is the smartcard's.
  world->recoveredCredential = 1;
  start();
  add(RECOVER_CRED);
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON continue recover smartcard to the queue.\n"),
            1);
  // The continuing logon skips the server refresh of step 2.
  EXPECT_EQ(world->count("ops.reloadAuthenticationKeys pinged"), 0);

  world->set([&] { world->recoveredCredential = 0; });
  add(RECOVER_CRED);
  // The recovery starts the synchronisation again, then the continuing logon does.
  ASSERT_TRUE(world->waitFor("sync.start keep", 3));
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON continue recover password to the queue.\n"),
            1);

  world->set([&] {
    world->recoverResult = 2;
    world->recoverNextStep = 4;
  });
  add(RECOVER_CRED);
  ASSERT_TRUE(world->waitFor("ops.chooseRecoveryCredential"));
  ASSERT_TRUE(world->waitFor("ops.startRecoverCredential", 3));  // handled again at once
}

TEST_F(AuthControlTest, SyncUserReloadsOnlyWhenLoggedOn) {
  start();
  add(SYNC_USER);
  drain();
  EXPECT_EQ(world->count("ops.reloadAuthenticationKeys"), 0);
  world->set([&] { world->userFound = true; });
  logOn();
  world->set([&] { world->reloadKeysResult = 9803; });
  add(SYNC_USER);
  ASSERT_TRUE(world->waitFor("dialogs.showError 9803"));
  EXPECT_EQ(world->count("ops.reloadAuthenticationKeys"), 1);
}

TEST_F(AuthControlTest, LogoffDuringADialogAbortsItAndUnloads) {
  start();
  logOn();
  // The smartcard is not authenticated: a logon asks for it in a dialog.
  world->set([&] {
    world->tokens = {TOKEN_PASSWORD, TOKEN_SMARTCARD};
    world->blockInDialog = true;
  });
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.dialog waiting"));
  add(LOGOFF);
  ASSERT_TRUE(world->waitFor("ops.dialog aborted"));
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 1);
  EXPECT_EQ(control->state(), USER_LOADED);
}

TEST_F(AuthControlTest, DestructionDuringADialogUnloadsThenEndsEverything) {
  start();
  logOn();
  world->set([&] {
    world->tokens = {TOKEN_PASSWORD, TOKEN_SMARTCARD};
    world->blockInDialog = true;
  });
  control->setReaderMonitor(std::make_unique<auth_doubles::ReaderMonitor>(world));
  add(LOGON);
  ASSERT_TRUE(world->waitFor("ops.dialog waiting"));
  control.reset();
  const std::vector<std::string> expected = {"ops.unloadAuthenticationKeys",
                                             "vault.remove_sso_data",
                                             "broadcast",
                                             "sync.stop",
                                             "dialogs.abortComplete",
                                             "sync.end",
                                             "reader.stopMonitor"};
  EXPECT_EQ(lastEntries(expected.size()), expected);
}

TEST_F(AuthControlTest, ThreadThatCannotStartFailsConstruction) {
  zph::platform::fail_next_thread_creations(1);
  try {
    start();
    FAIL() << "constructed";
  } catch (const vyr::zph::base::InitialisationFailure& e) {
    EXPECT_EQ(e.getErrorCode(), 9003u);
    EXPECT_STREQ(e.what(), "AuthControl FAILED to make its thread.");
  }
}

// Screen lock and the lock timer.

TEST_F(AuthControlTest, ScreenLockWithoutMinutesLogsOffAtOnce) {
  world->bools[u"enable_windows_screen_lock"] = true;
  start();
  // Not set, 0, and a negative time that would never end: each logs off at once.
  for (int minutes : {999, 0, -5}) {
    if (minutes != 999) world->set([&] { world->ints[u"windows_screen_lock_minutes"] = minutes; });
    const int before = world->count("dialogs.abortComplete");
    add(SCREEN_LOCK);
    EXPECT_FALSE(control->hasLockTimer()) << minutes;
    ASSERT_TRUE(world->waitFor("dialogs.abortComplete", before + 1)) << minutes;
    ASSERT_TRUE(world->waitForAfter("dialogs.abortComplete", "pinged.clear"));  // off the queue
  }
  EXPECT_EQ(world->since("vault.set_locked_state 1")[1], "vault.remove_sso_data");
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGOFF to the queue.\n"), 3);
  EXPECT_EQ(traceCount(u"SCREEN_LOCK"), 0);  // never queued
}

TEST_F(AuthControlTest, ScreenLockWithoutThePolicyOnlyLocksTheVault) {
  start();
  add(SCREEN_LOCK);
  EXPECT_FALSE(control->hasLockTimer());
  EXPECT_EQ(world->count("vault.set_locked_state 1"), 1);
  EXPECT_EQ(world->count("dialogs.abort"), 0);
}

TEST_F(AuthControlTest, LockTimerLogsOffAfterTheMinutesOnce) {
  world->bools[u"enable_windows_screen_lock"] = true;
  world->ints[u"windows_screen_lock_minutes"] = 5;
  start();
  logOn();
  add(SCREEN_LOCK);
  ASSERT_TRUE(control->hasLockTimer());
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  add(SCREEN_LOCK);  // no second timer
  EXPECT_EQ(world->count("vault.check_user_bkeys_locked_access S-1-5-21-100-200-300-1001"), 1);
  clock_->advance(299999);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(world->count("dialogs.abort"), 0);
  clock_->advance(1);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("dialogs.abort"), 1);
  EXPECT_EQ(world->count("ops.unloadAuthenticationKeys"), 1);
  EXPECT_FALSE(control->hasLockTimer());
  // A new lock after the timeout starts a new timer.
  add(SCREEN_LOCK);
  EXPECT_TRUE(control->hasLockTimer());
}

TEST_F(AuthControlTest, VaultWithNoTimeLeftEndsTheLockAtOnce) {
  world->bools[u"enable_windows_screen_lock"] = true;
  world->ints[u"windows_screen_lock_minutes"] = 5;
  world->lockedAccessMs = 0;
  start();
  add(SCREEN_LOCK);
  ASSERT_TRUE(world->waitFor("dialogs.abortComplete"));
  EXPECT_EQ(world->count("dialogs.abort"), 1);
}

TEST_F(AuthControlTest, LockMinutesBeyondTheIntRangeDoNotWrap) {
  world->bools[u"enable_windows_screen_lock"] = true;
  // 80000 minutes = 4800000000 ms; wrapped to 32 bits it would be 505032704 ms.
  world->ints[u"windows_screen_lock_minutes"] = 80000;
  start();
  add(SCREEN_LOCK);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  clock_->advance(505032704);
  ASSERT_TRUE(FakeClock::wait_for_timed_waiters(1));
  EXPECT_EQ(world->count("dialogs.abort"), 0);
  EXPECT_TRUE(control->hasLockTimer());
}

TEST_F(AuthControlTest, UnlockCancelsTheTimerAndAsksForAWindowsLogon) {
  world->bools[u"enable_windows_screen_lock"] = true;
  world->ints[u"windows_screen_lock_minutes"] = 5;
  start();
  add(SCREEN_LOCK);
  ASSERT_TRUE(control->hasLockTimer());
  add(SCREEN_UNLOCK);
  EXPECT_FALSE(control->hasLockTimer());
  EXPECT_EQ(world->count("vault.set_locked_state 0"), 1);
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON Windows logon to the queue.\n"), 0);
  world->set([&] { world->bools[u"enable_windows_logon"] = true; });
  add(SCREEN_LOCK);
  add(SCREEN_UNLOCK);
  EXPECT_EQ(traceCount(u"zphlogon adding event LOGON Windows logon to the queue.\n"), 1);
  clock_->advance(300000);
  ASSERT_TRUE(world->waitFor("sync.start keep"));
  EXPECT_EQ(world->count("dialogs.abort"), 0);
}

TEST_F(AuthControlTest, TimerCallbackInFlightDuringDestruction) {
  world->bools[u"enable_windows_screen_lock"] = true;
  world->ints[u"windows_screen_lock_minutes"] = 5;
  world->lockedAccessMs = 0;  // the callback comes at once
  for (int round = 0; round < 20; ++round) {
    start();
    add(SCREEN_LOCK);
    control.reset();
  }
  EXPECT_GE(world->count("dialogs.abort"), 20);  // every KILL, and the timeouts that came first
}

// Card removal.

TEST_F(AuthControlTest, CardRemovalWithLockUnloadsTheCardsKeysAndLogsOff) {
  world->bools[u"enable_lock"] = true;
  start();
  world->set([&] { world->smartcardAuthenticated = true; });
  control->setReaderMonitor(std::make_unique<auth_doubles::ReaderMonitor>(world));
  control->smartcard_removed();
  // What the card thread did, without the controller thread's handling of the LOGOFF.
  std::vector<std::string> calls;
  for (const auto& e : world->since("vault.remove_sso_data"))
    if (e != "pinged.clear" && e != "dialogs.abortComplete") calls.push_back(e);
  const std::vector<std::string> expected = {"vault.remove_sso_data", "ops.unloadCredentialKeys 2",
                                             "dialogs.abort", "broadcast", "reader.stopMonitor"};
  EXPECT_EQ(calls, expected);
}

TEST_F(AuthControlTest, CardRemovalWithoutLockOnlyRemovesSingleSignOnData) {
  world->bools[u"enable_lock"] = false;
  start();
  world->set([&] { world->smartcardAuthenticated = true; });
  control->setReaderMonitor(std::make_unique<auth_doubles::ReaderMonitor>(world));
  control->smartcard_removed();
  const std::vector<std::string> expected = {"vault.remove_sso_data", "reader.stopMonitor"};
  EXPECT_EQ(world->since("vault.remove_sso_data"), expected);
}

TEST_F(AuthControlTest, ShowauthErrorShows9431) {
  start();
  control->showauthError();
  EXPECT_EQ(world->count("dialogs.showError 9431"), 1);
}

}  // namespace
