// Loading, reloading and unloading keys; the OS-token logon; the first forms of the
// smartcard control and the OS-token plug-in.
#include <gtest/gtest.h>

#include <functional>

#include "AuthOperationsTestSupport.h"
#include "authprovider/SmartcardControlCredential.h"

namespace authops_test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char16_t* kShared = u"{11111111-0000-0000-0000-000000000001}";
constexpr const char16_t* kOwn = u"{33333333-0000-0000-0000-000000000003}";

class LoadKeysTest : public OperationsFixture {
 public:
  void SetUp() override {
    OperationsFixture::SetUp();
    bob = passwordUser(u"EXAMPLE\\bob", u"id-bob");
    world->local = {bob};
    world->server = {bob};
    ASSERT_EQ(loaded().loadUserData(1, UserHint(Hint_Name, u"EXAMPLE\\bob"), false, nullptr), 0);
    ops();
  }
  void assign(const char16_t* guid, int tokenType) {
    vyr::zph::user::KeyAssignment a;
    a.KeyGUID = guid;
    a.TokenType = tokenType;
    bob->assignments.push_back(a);
  }
  void osTokenUser() {
    bob->hasOsToken = true;
    bob->windowsLogonUser = true;
    bob->osKeys = keysWithStatuses({"ACTIVE"});
    assign(kOwn, TOKEN_OS);
  }
  std::shared_ptr<UserSpec> bob;
};

TEST_F(LoadKeysTest, PasswordKeysKeepThoseASmartcardStillHolds) {
  assign(kShared, TOKEN_SMARTCARD);
  assign(kOwn, TOKEN_PASSWORD);
  smartcard->keysLoaded(false);
  password->authenticated = true;
  EXPECT_TRUE(ops().unloadCredentialKeysResult(TOKEN_PASSWORD));
  EXPECT_EQ(keys->unloaded, std::vector<std::u16string>{kOwn});
  EXPECT_FALSE(password->authenticated);
  EXPECT_TRUE(smartcard->isAuthenticatedWithCard());
}

TEST_F(LoadKeysTest, AKeyThatCannotBeUnloadedRaises) {
  keys->unloadSucceeds = false;
  EXPECT_THROW(ops().unloadCredentialKeysResult(TOKEN_PASSWORD), UnloadKeysFailed);
}

TEST_F(LoadKeysTest, AUserTheServerNoLongerKnowsIsDropped) {
  controller->m_state = USER_AUTHENTICATED;
  world->server.clear();
  EXPECT_EQ(ops().reloadAuthenticationKeys(false, true), 9800);
  EXPECT_FALSE(loaded().isUserLoaded());
  EXPECT_EQ(controller->m_state, NO_USER);
  EXPECT_EQ(keys->unloadAlls, 1);
  EXPECT_EQ(broadcast->count, 1);
  EXPECT_EQ(postSync->stops, 1);
}

TEST_F(LoadKeysTest, AReloadLoadsTheAuthenticatedCredentialsKeysAgain) {
  password->authenticated = true;
  EXPECT_EQ(ops().reloadAuthenticationKeys(true, true), 0);
  EXPECT_EQ(keys->loads, Strings{"1:ikey-pw"});
  EXPECT_EQ(broadcast->count, 1);
  keys->loadedCount = 0;  // the vault lost them: nothing to reload
  EXPECT_EQ(ops().reloadAuthenticationKeys(true, true), 0);
  EXPECT_EQ(keys->loads.size(), 1u);
}

TEST_F(LoadKeysTest, KeysGoneFromTheVaultResetTheCredentialsAndTheState) {
  controller->m_state = USER_AUTHENTICATED;
  password->authenticated = true;
  keys->loadedCount = 0;
  vyr::zph::ui::Credentials credentials;
  ops().findCredentials(credentials);
  EXPECT_EQ(credentials.flags, 1u);
  EXPECT_FALSE(password->authenticated);
  EXPECT_EQ(controller->m_state, USER_LOADED);
}

TEST_F(LoadKeysTest, TheOsTokenLogsOnAndLoadsItsKeys) {
  osTokenUser();
  EXPECT_EQ(ops().doOStoken(), AUTH_SUCCESS);
  EXPECT_EQ(keys->loads, Strings{"3:ikey-os"});
  EXPECT_EQ(controller->m_state, USER_AUTHENTICATED);
  EXPECT_EQ(broadcast->count, 1);
  EXPECT_EQ(dialogCalls(), Strings{"ShowToaster"});
}

TEST_F(LoadKeysTest, OsTokenKeysThatDoNotLoadAreNoSuccess) {
  osTokenUser();
  keys->loadSucceeds = false;
  EXPECT_EQ(ops().doOStoken(), AUTH_FAILED);
  EXPECT_FALSE(osToken->isAuthenticated());
  EXPECT_TRUE(controller->states.empty());
  EXPECT_EQ(broadcast->count, 0);
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(LoadKeysTest, NoOsTokenLogonWithoutItsAssignments) {
  EXPECT_EQ(ops().doOStoken(), AUTH_FAILED);
  EXPECT_TRUE(keys->loads.empty());
}

TEST_F(LoadKeysTest, AReaderWithoutACardIsARemovedCard) {
  readers->available = true;
  readers->cardPresent = false;
  ops().startReaderMonitor();
  EXPECT_EQ(controller->removals, 1);
  EXPECT_EQ(readers->started, 0);
  EXPECT_EQ(controller->monitor, nullptr);
}

TEST_F(LoadKeysTest, AnOsTokenThatLostItsDataQueuesAnOsTokenLogon) {
  osTokenUser();
  EXPECT_FALSE(ops().checkOsTokenState(true));
  EXPECT_TRUE(controller->events.empty());
  osToken->setLoggedOn(true);
  EXPECT_TRUE(ops().checkOsTokenState(true));
  EXPECT_TRUE(controller->events.empty());
  // The check that finds the Data gone ends the logon and queues one new OS-token logon.
  bob->osData.clear();
  EXPECT_FALSE(ops().checkOsTokenState(true));
  ASSERT_EQ(controller->events.size(), 1u);
  EXPECT_EQ(controller->events[0]->type(), LOGON);
  EXPECT_EQ(controller->events[0]->reason(), REASON_OS_TOKEN_TRIGGER);
  EXPECT_FALSE(ops().checkOsTokenState(true));
  EXPECT_EQ(controller->events.size(), 1u);
  // Without queueing the reset ends the logon all the same.
  osToken->setLoggedOn(true);
  EXPECT_FALSE(ops().checkOsTokenState(false));
  EXPECT_EQ(controller->events.size(), 1u);
  EXPECT_FALSE(osToken->isAuthenticated());
}

TEST_F(LoadKeysTest, AReloadFromThePingedUsersOfAUserTheServerDropped) {
  controller->m_state = USER_AUTHENTICATED;
  world->server.clear();
  EXPECT_EQ(ops().reloadAuthenticationKeys(true, true), 10100);
  EXPECT_FALSE(loaded().isUserLoaded());
  EXPECT_EQ(controller->m_state, NO_USER);
  EXPECT_EQ(broadcast->count, 1);
}

TEST_F(LoadKeysTest, UnloadingEveryKeyTellsEveryCredentialOnlyWhenItWorked) {
  password->authenticated = true;
  smartcard->keysLoaded(false);
  osToken->setLoggedOn(true);
  keys->unloadSucceeds = false;
  EXPECT_FALSE(ops().unloadAuthenticationKeysResult());
  EXPECT_TRUE(password->authenticated);
  EXPECT_TRUE(smartcard->isAuthenticated());
  EXPECT_TRUE(osToken->isAuthenticated());
  keys->unloadSucceeds = true;
  EXPECT_TRUE(ops().unloadAuthenticationKeysResult());
  EXPECT_FALSE(password->authenticated);
  EXPECT_FALSE(smartcard->isAuthenticated());
  EXPECT_FALSE(osToken->isAuthenticated());
}

// The controller hears of every key load request, whatever the vault answers, and of every
// unload of all keys that worked: while it may hold keys, logoff unloads whatever the state.
struct LoadRequest {
  const char* name;
  std::function<void(LoadKeysTest&)> request;
};

void PrintTo(const LoadRequest& r, std::ostream* os) { *os << r.name; }

class LoadRequests : public LoadKeysTest, public ::testing::WithParamInterface<LoadRequest> {};

TEST_P(LoadRequests, TellTheControllerKeysMayBeLoaded) {
  keys->loadSucceeds = false;  // the vault may have loaded them all the same
  GetParam().request(*this);
  EXPECT_EQ(keys->loads.size(), 1u);
  EXPECT_TRUE(controller->keysMayBeLoaded);
  keys->unloadSucceeds = false;
  EXPECT_FALSE(ops().unloadAuthenticationKeysResult());
  EXPECT_TRUE(controller->keysMayBeLoaded);
  keys->unloadSucceeds = true;
  EXPECT_TRUE(ops().unloadAuthenticationKeysResult());
  EXPECT_FALSE(controller->keysMayBeLoaded);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LoadRequests,
    ::testing::Values(LoadRequest{"Password",
                                  [](LoadKeysTest& t) {
                                    EXPECT_FALSE(t.ops().loadAuthenticationKeys(0));
                                  }},
                      LoadRequest{"Reload",
                                  [](LoadKeysTest& t) {
                                    t.password->authenticated = true;
                                    EXPECT_EQ(t.ops().reloadAuthenticationKeys(true, true), 0);
                                  }},
                      LoadRequest{"OsToken",
                                  [](LoadKeysTest& t) {
                                    t.osTokenUser();
                                    EXPECT_EQ(t.ops().doOStoken(), AUTH_FAILED);
                                  }}),
    [](const ::testing::TestParamInfo<LoadRequest>& info) { return std::string(info.param.name); });

// A load takes the load mutex and then the controller lock to put the user in place, so none
// may start under the controller lock: it would wait for a load that waits for it.
TEST_F(LoadKeysTest, NoReloadOfTheLoadedUserStartsUnderTheControllerLock) {
  loaded().replacementLock = &controller->controllerLock();
  osTokenUser();
  EXPECT_EQ(ops().doOStoken(), AUTH_SUCCESS);
  controller->m_state = USER_AUTHENTICATED;
  world->server.clear();
  EXPECT_EQ(ops().reloadAuthenticationKeys(false, true), 9800);
  EXPECT_FALSE(loaded().isUserLoaded());
}

// One credential state: a card load after a recovery load leaves only the card's, and an
// unload leaves neither and no key behind.
TEST_F(LoadKeysTest, TheSmartcardCredentialKeepsOneState) {
  SmartcardControlCredential control(std::make_shared<SmartcardControl>(ui.get()));
  EXPECT_FALSE(control.isAuthenticated());
  control.keysLoaded(true);
  EXPECT_TRUE(control.isAuthenticated());
  EXPECT_TRUE(control.isAuthenticatedWithRecovery());
  EXPECT_FALSE(control.isAuthenticatedWithCard());
  control.keysLoaded(false);
  EXPECT_TRUE(control.isAuthenticatedWithCard());
  EXPECT_FALSE(control.isAuthenticatedWithRecovery());
  control.keysUnloaded();
  EXPECT_FALSE(control.isAuthenticated());
  EXPECT_FALSE(control.isAuthenticatedWithCard());
  EXPECT_FALSE(control.isAuthenticatedWithRecovery());
  EXPECT_TRUE(control.getIkeyData().isEmpty());
  EXPECT_TRUE(dialogCalls().empty());
}

// The plug-in's flags, set as a logon and a sent request set them.
class FlaggedOsToken : public OStokenPlugin {
 public:
  void setLoggedOn() { m_loggedOn.store(true); }
  void setInitPending() { m_initPending.store(true); }
};

TEST_F(LoadKeysTest, WithoutAnOsTokenThePluginNeitherInitialisesNorLogsOn) {
  FlaggedOsToken plugin;
  vyr::zph::base::SecureBuffer key;
  std::string wrapped;
  EXPECT_FALSE(plugin.init(loaded(), nullptr, u"OSToken_S-1"));
  EXPECT_FALSE(plugin.logon(loaded(), key, wrapped));
  bool reset = true;
  EXPECT_FALSE(plugin.isAuthenticated(loaded(), reset));
  EXPECT_FALSE(reset);
  EXPECT_FALSE(plugin.isInitPending(loaded()));
}

// Once the token's Data has gone the reset is reported once and the plug-in is no longer
// logged on; it was reported on every check, and the check kept answering logged on.
TEST_F(LoadKeysTest, TheOsTokensLostDataIsReportedOnceAndEndsTheLogon) {
  osTokenUser();
  FlaggedOsToken plugin;
  plugin.setLoggedOn();
  bool reset = true;
  EXPECT_TRUE(plugin.isAuthenticated(loaded(), reset));
  EXPECT_FALSE(reset);
  bob->osData.clear();
  EXPECT_FALSE(plugin.isAuthenticated(loaded(), reset));
  EXPECT_TRUE(reset);
  EXPECT_FALSE(plugin.isAuthenticated(loaded(), reset));
  EXPECT_FALSE(reset);
  EXPECT_FALSE(plugin.isAuthenticated());
}

TEST_F(LoadKeysTest, AfterKeysUnloadedThePluginIsNotLoggedOnAndReportsNoReset) {
  osTokenUser();
  FlaggedOsToken plugin;
  plugin.setLoggedOn();
  plugin.keysUnloaded();
  bob->osData.clear();
  bool reset = true;
  EXPECT_FALSE(plugin.isAuthenticated(loaded(), reset));
  EXPECT_FALSE(reset);
}

// A pending initialisation whose KivComm has gone can never be answered usably: the check
// clears it. It used to stay set, and kept the OS token out of the credentials.
TEST_F(LoadKeysTest, APendingInitialisationEndsWhenKivCommHasGone) {
  osTokenUser();
  FlaggedOsToken plugin;
  plugin.setInitPending();
  EXPECT_TRUE(plugin.isInitPending(loaded()));
  bob->osKivComm.clear();
  EXPECT_FALSE(plugin.isInitPending(loaded()));
  bob->osKivComm = "blob";
  EXPECT_FALSE(plugin.isInitPending(loaded()));
  plugin.setInitPending();
  plugin.resetInitPending();
  EXPECT_FALSE(plugin.isInitPending(loaded()));
}

}  // namespace
}  // namespace authops_test
