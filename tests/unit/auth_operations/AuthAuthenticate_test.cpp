// Authenticating: the early answers, the dialog loop's choices, the initial-state password
// token, the smartcard owner test and single sign-on.
#include <gtest/gtest.h>

#include <limits>

#include "AuthOperationsTestSupport.h"
#include "dialogs/DialogJournal.h"

namespace authops_test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char16_t* kKey1 = u"{11111111-0000-0000-0000-000000000001}";
constexpr const char16_t* kKey2 = u"{22222222-0000-0000-0000-000000000002}";

class AuthenticateTest : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    bob = passwordUser(u"EXAMPLE\\bob", u"id-bob");
    world->local = {bob};
    ASSERT_EQ(loaded().loadUserData(1, UserHint(Hint_Name, u"EXAMPLE\\bob"), false, nullptr), 0);
    ops();
    controller->current = makeAuthEvent(LOGON, REASON_PLAIN);
  }
  void getkey(const char16_t* guid) {
    JX_key_id id(QL_guid(guid).get_guid(), kProviderId, u"1");
    controller->current = std::make_shared<const AuthEvent>(GETKEY, REASON_PLAIN, id);
  }
  void addSmartcard() {
    bob->hasSmartcard = true;
    bob->userDn = u"CN=Bob,DC=example";
    bob->smartcardKeys = keysWithStatuses({"ACTIVE"});
    vyr::zph::user::KeyAssignment a;
    a.KeyGUID = kKey1;
    a.TokenType = TOKEN_SMARTCARD;
    bob->assignments.push_back(a);
    smartcard->present = true;
    smartcard->cardDn = u"cn=bob,dc=EXAMPLE";
    identity->account = u"EXAMPLE\\someone";
  }
  void singleSignOnPolicy() {
    policy->values[u"enable_single_sign_on"] = true;
    policy->values[u"enable_windows_logon"] = true;
  }
  int count(const std::string& kind) {
    const Strings calls = dialogCalls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), kind));
  }
  std::shared_ptr<UserSpec> bob;
};

TEST_F(AuthenticateTest, AKeyAlreadyInTheVaultAnswersAtOnce) {
  getkey(kKey1);
  keys->loadedGuids = {kKey1};
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(AuthenticateTest, AKeyTheUserDoesNotHoldChangesTheUserOrFails) {
  getkey(kKey2);
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_CHANGE_USER);
  EXPECT_EQ(ops().authenticateUser(false, false), AUTH_INVALID_USER);
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(AuthenticateTest, TheRightPasswordLoadsThePasswordKeys) {
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(keys->loads, Strings{"1:ikey-pw"});
  EXPECT_TRUE(password->authenticated);
  EXPECT_EQ(controller->last, 1);
  EXPECT_EQ(count("ShowToaster"), 1);
}

TEST_F(AuthenticateTest, AWrongPasswordShowsTheDialogAgainUntilCancelled) {
  writeScript(
      "dialog Authenticate\ndone 0\nint Credential 1\ntext Password wrong\nend\n"
      "dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(password->attempts, (std::vector<std::u16string>{u"loud:wrong"}));
  EXPECT_EQ(count("Authenticate"), 2);
  EXPECT_TRUE(keys->loads.empty());
}

TEST_F(AuthenticateTest, ARequiredChangeNotMadeLoadsNoKeys) {
  password->changeRequired = true;
  password->changeSucceeds = false;
  writeScript(
      "dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n"
      "dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(password->changes, 1);
  EXPECT_TRUE(keys->loads.empty());
}

TEST_F(AuthenticateTest, AnInitialTokenWhoseStoredValuesBothFailFallsBackToTheDialog) {
  bob->passwordState = 1;
  writePlaceholderSetting(u"1111111");
  writeInitialPasswordSetting(u"22222");
  writeScript("dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(password->attempts, (std::vector<std::u16string>{u"silent:1111111", u"loud:22222"}));
  // The second round is the normal dialog, which the user cancelled.
  EXPECT_EQ(count("Authenticate"), 1);
  EXPECT_TRUE(keys->loads.empty());
}

TEST_F(AuthenticateTest, AnInitialTokenOpenedByTheInitialValueIsChangedBeforeItsKeysLoad) {
  bob->passwordState = 1;
  writePlaceholderSetting(u"1111111");
  writeInitialPasswordSetting(u"22222");
  password->correct = u"22222";
  password->changeSucceeds = false;
  writeScript("dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(password->changes, 1);
  EXPECT_TRUE(keys->loads.empty());

  password->changeSucceeds = true;
  password->attempts.clear();
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(password->changes, 2);
  EXPECT_EQ(keys->loads, Strings{"1:ikey-pw"});
}

struct InitialValueCase {
  const char* name;
  const char16_t* value;  // null: the setting is missing
};

void PrintTo(const InitialValueCase& c, std::ostream* os) { *os << c.name; }

class InitialValueTest : public AuthenticateTest,
                         public ::testing::WithParamInterface<InitialValueCase> {};

// With no usable initial value nothing is tried in its place (a loud try would count a wrong
// attempt against the user): the normal dialog asks for the password.
TEST_P(InitialValueTest, AMalformedInitialValueIsNotTried) {
  bob->passwordState = 1;
  writePlaceholderSetting(u"1111111");
  if (GetParam().value != nullptr) writeInitialPasswordSetting(GetParam().value);
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(password->attempts, (std::vector<std::u16string>{u"silent:1111111", u"loud:right"}));
  EXPECT_EQ(count("Authenticate"), 1);
  // Still in its initial state: changed before its keys load.
  EXPECT_EQ(password->changes, 1);
  EXPECT_EQ(keys->loads, Strings{"1:ikey-pw"});
}

const InitialValueCase kUnusableInitialValues[] = {
    {"Missing", nullptr},       {"Empty", u""}, {"FourDigits", u"2222"}, {"SixDigits", u"222222"},
    {"NotAllDigits", u"22a22"},
};

INSTANTIATE_TEST_SUITE_P(Unusable, InitialValueTest, ::testing::ValuesIn(kUnusableInitialValues),
                         [](const ::testing::TestParamInfo<InitialValueCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AuthenticateTest, ACardOfSomeoneElseGoesToChangeUser) {
  addSmartcard();
  smartcard->cardDn = u"CN=Mallory,DC=example";
  writeScript("dialog Authenticate\ndone 0\nint Credential 2\ntext Password 1234\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_CHANGE_USER);
  EXPECT_TRUE(smartcard->pins.empty());
  EXPECT_EQ(count("ShowError"), 1);
}

// The owner test folds case by each character's upper case, beyond ASCII too.
TEST_F(AuthenticateTest, TheCardOwnerTestComparesNamesByTheirUpperCase) {
  struct Case {
    const char* name;
    std::u16string userDn;
    std::u16string cardDn;
    std::u16string logonName;
    std::u16string account;
    AuthResult result;
  };
  const std::u16string bobDn = u"CN=Bob,DC=example";
  const std::u16string noCard = u"CN=Nobody,DC=example";
  const Case cases[] = {
      {"Latin-1 DN", u"CN=\u00C4lice,DC=example", u"cn=\u00E4lice,dc=EXAMPLE", u"EXAMPLE\\bob",
       u"EXAMPLE\\someone", AUTH_SUCCESS},
      {"Greek DN", u"CN=\u03A3\u03BF\u03C6\u03AF\u03B1,DC=example",
       u"cn=\u03C3\u039F\u03A6\u038A\u0391,dc=example", u"EXAMPLE\\bob", u"EXAMPLE\\someone",
       AUTH_SUCCESS},
      {"Cyrillic DN", u"CN=\u0418\u0432\u0430\u043D,DC=example",
       u"CN=\u0418\u0412\u0410\u041D,DC=EXAMPLE", u"EXAMPLE\\bob", u"EXAMPLE\\someone",
       AUTH_SUCCESS},
      {"dotless i upper-cases to I", u"CN=\u0131van,DC=example", u"CN=IVAN,DC=example",
       u"EXAMPLE\\bob", u"EXAMPLE\\someone", AUTH_SUCCESS},
      {"Latin-1 logon name", bobDn, noCard, u"EXAMPLE\\\u00C4LICE", u"example\\\u00E4lice",
       AUTH_SUCCESS},
      {"Cyrillic logon name", bobDn, noCard, u"EXAMPLE\\\u0438\u0432\u0430\u043D",
       u"EXAMPLE\\\u0418\u0412\u0410\u041D", AUTH_SUCCESS},
      // Must not match: other letters that look alike, and the Kelvin sign, which lower-cases to
      // k but is its own upper case.
      {"umlaut against plain A", u"CN=\u00C4lice,DC=example", u"CN=Alice,DC=example",
       u"EXAMPLE\\bob", u"EXAMPLE\\someone", AUTH_CHANGE_USER},
      {"Cyrillic against Latin look-alikes", u"CN=\u0412\u0410\u041D,DC=example",
       u"CN=BAH,DC=example", u"EXAMPLE\\bob", u"EXAMPLE\\someone", AUTH_CHANGE_USER},
      {"Kelvin sign against k", u"CN=\u212Aate,DC=example", u"CN=kate,DC=example", u"EXAMPLE\\bob",
       u"EXAMPLE\\someone", AUTH_CHANGE_USER},
      {"sharp s against SS", bobDn, noCard, u"EXAMPLE\\stra\u00DFe", u"EXAMPLE\\STRASSE",
       AUTH_CHANGE_USER},
      {"Greek logon name against Latin", bobDn, noCard, u"EXAMPLE\\\u0391\u0392", u"EXAMPLE\\AB",
       AUTH_CHANGE_USER},
  };
  addSmartcard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob->userDn = c.userDn;
    bob->logonName = c.logonName;
    smartcard->cardDn = c.cardDn;
    identity->account = c.account;
    writeScript("dialog Authenticate\ndone 0\nint Credential 2\ntext Password 1234\nend\n");
    EXPECT_EQ(ops().authenticateUser(false, true), c.result);
  }
}

TEST_F(AuthenticateTest, TheOwnersCardLoadsTheSmartcardKeysAndStartsTheMonitor) {
  addSmartcard();
  writeScript("dialog Authenticate\ndone 0\nint Credential 2\ntext Password 1234\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(keys->loads, Strings{"2:ikey-sc"});
  EXPECT_EQ(controller->last, 2);
  EXPECT_EQ(readers->asked, std::vector<std::u16string>{u"Reader 0"});
  // No reader can be had: handled as a removed card.
  EXPECT_EQ(controller->removals, 1);
}

TEST_F(AuthenticateTest, SingleSignOnUsesTheVaultsSecretAndNoDialog) {
  addSmartcard();
  singleSignOnPolicy();
  readers->available = true;
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(smartcard->pins, std::vector<std::u16string>{u"1234"});
  EXPECT_EQ(keys->loads, Strings{"2:ikey-sc"});
  EXPECT_EQ(count("Authenticate"), 0);
  EXPECT_EQ(readers->started, 1);
  EXPECT_NE(controller->monitor, nullptr);
  EXPECT_EQ(controller->removals, 0);
  // Both single sign-on keys come from one reader.
  EXPECT_EQ(policy->fetches, 1);
}

TEST_F(AuthenticateTest, ANegativeVaultStatusMeansNoSingleSignOn) {
  addSmartcard();
  singleSignOnPolicy();
  sso->status = static_cast<int32_t>(0x90000001u);
  writeScript("dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_TRUE(smartcard->pins.empty());
}

TEST_F(AuthenticateTest, AWrongSingleSignOnPinIsNotTriedAgain) {
  addSmartcard();
  singleSignOnPolicy();
  smartcard->row = bob;
  sso->secret = u"9999";
  writeScript(
      "dialog Authenticate\ndone 0\nint Credential 1\ntext Password wrong\nend\n"
      "dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  // Once, for the whole call, although the dialog was shown twice.
  EXPECT_EQ(smartcard->pins, std::vector<std::u16string>{u"9999"});
  EXPECT_EQ(sso->calls, 1);
  EXPECT_TRUE(sleeper->sleeps.empty());
}

// At the largest count a wrong PIN leaves the count as it was: that must not read as a
// failure the card did not count.
TEST_F(AuthenticateTest, AWrongSingleSignOnPinAtTheLargestCountIsNotTriedAgain) {
  addSmartcard();
  singleSignOnPolicy();
  smartcard->row = bob;
  bob->smartcardFailedAttempts = std::numeric_limits<int>::max();
  sso->secret = u"9999";
  writeScript("dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(smartcard->pins, std::vector<std::u16string>{u"9999"});
  EXPECT_TRUE(sleeper->sleeps.empty());
}

TEST_F(AuthenticateTest, AnotherSingleSignOnFailureIsTriedOnceMoreAfterFiveSeconds) {
  addSmartcard();
  singleSignOnPolicy();
  sso->secret = u"9999";  // no row: the refusal counts no attempt
  writeScript("dialog Authenticate\ndone 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(smartcard->pins, (std::vector<std::u16string>{u"9999", u"9999"}));
  EXPECT_EQ(sleeper->sleeps, std::vector<DWORD>{5000});
}

TEST_F(AuthenticateTest, NoCredentialLeftWithoutUserChangeIsAlreadyLoggedOn) {
  password->authenticated = true;
  EXPECT_EQ(ops().authenticateUser(false, false), AUTH_SUCCESS);
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_CHANGE_USER);
  EXPECT_TRUE(dialogCalls().empty());
}

TEST_F(AuthenticateTest, ContinuingARecoveryOfACredentialNoLongerAssignedShowsTheError) {
  controller->current = makeAuthEvent(LOGON, REASON_CONTINUE_RECOVER_SMARTCARD);
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(count("ShowError"), 1);
}

struct SelectionCase {
  const char* name;
  std::string script;
  AuthResult result;
  int authenticateDialogs;
};

TEST_F(AuthenticateTest, EachChoiceInTheDialogLeadsWhereItShould) {
  const std::vector<SelectionCase> cases = {
      {"change user", "dialog Authenticate\ndone 2\nend\n", AUTH_CHANGE_USER, 1},
      {"cancel", "dialog Authenticate\ndone 1\nend\n", AUTH_FAILED, 1},
      {"choose another credential, then cancel",
       "dialog Authenticate\ndone 5\nend\n"
       "dialog ChooseCredential\ndone 0\nint Credential 1\nend\n"
       "dialog Authenticate\ndone 1\nend\n",
       AUTH_FAILED, 2},
      {"an answer the bridge cannot read counts as cancelled",
       "dialog Authenticate\ndone 0\nint Credential 8\nend\n", AUTH_FAILED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(c.script);
    vyr::zph::ui::journal::clear();
    password->authenticated = false;
    EXPECT_EQ(ops().authenticateUser(false, true), c.result);
    EXPECT_EQ(count("Authenticate"), c.authenticateDialogs);
  }
}

TEST_F(AuthenticateTest, AnAbortedDialogEndsTheAttempt) {
  ui->abort();
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  ui->abortComplete();
  EXPECT_TRUE(password->attempts.empty());
}

TEST_F(AuthenticateTest, TheOsTokenChoiceLogsOnThroughTheOsToken) {
  bob->hasOsToken = true;
  bob->windowsLogonUser = true;
  bob->osKeys = keysWithStatuses({"ACTIVE"});
  vyr::zph::user::KeyAssignment a;
  a.KeyGUID = kKey2;
  a.TokenType = TOKEN_OS;
  bob->assignments.push_back(a);
  writeScript("dialog Authenticate\ndone 0\nint Credential 4\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(keys->loads, Strings{"3:ikey-os"});
  EXPECT_EQ(controller->last, 4);
  EXPECT_NE(vyr::zph::ui::journal::calls().front().find("credentials=0x5"), std::string::npos)
      << vyr::zph::ui::journal::calls().front();
}

TEST_F(AuthenticateTest, AGetkeyPreselectsTheCredentialThatHoldsTheKey) {
  addSmartcard();
  getkey(kKey1);
  writeScript("dialog Authenticate\ndone 1\nrepeat\nend\n");
  ops().authenticateUser(true, false);
  password->authenticated = true;
  ops().authenticateUser(true, false);
  const auto calls = vyr::zph::ui::journal::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("preselected=1"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("preselected=2"), std::string::npos) << calls[1];
}

TEST_F(AuthenticateTest, ARecoveryChoosingAnotherCredentialAsksAndOpensTheRecoveryAgain) {
  world->server = {bob};
  writeScript(
      "dialog Authenticate\ndone 4\nint Credential 1\nend\n"
      "dialog RecoverPassword\ndone 5\nend\n"
      "dialog ChooseCredential\ndone 0\nint Credential 1\nend\n"
      "dialog RecoverPassword\ndone 0\nint Credential 1\nend\n"
      "dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(dialogCalls(), (Strings{"Authenticate", "RecoverPassword", "ChooseCredential",
                                    "RecoverPassword", "Authenticate", "ShowToaster"}));
  // The recovery reloaded the user with a forced synchronisation.
  EXPECT_EQ(world->loads.back(), "server EXAMPLE\\bob ui");
}

TEST_F(AuthenticateTest, ARecoveryEndingInChangeUserChangesTheUser) {
  writeScript(
      "dialog Authenticate\ndone 4\nint Credential 1\nend\n"
      "dialog RecoverPassword\ndone 2\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_CHANGE_USER);
}

TEST_F(AuthenticateTest, AChangeTheTokenAsksForIsMadeAndItsBitCleared) {
  bob->passwordUserAction = 1;
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password right\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_SUCCESS);
  EXPECT_EQ(password->changes, 1);
  EXPECT_EQ(bob->passwordUserAction, 0);
  EXPECT_EQ(count("ShowMessage"), 1);
  EXPECT_EQ(keys->loads, Strings{"1:ikey-pw"});
}

TEST_F(AuthenticateTest, ARecoveryWhoseReloadFailsShowsTheErrorAndEnds) {
  world->server.clear();  // the forced reload finds the user gone
  writeScript(
      "dialog Authenticate\ndone 4\nint Credential 1\nend\n"
      "dialog RecoverPassword\ndone 0\nint Credential 1\nend\n");
  EXPECT_EQ(ops().authenticateUser(false, true), AUTH_FAILED);
  EXPECT_EQ(dialogCalls(), (Strings{"Authenticate", "RecoverPassword", "ShowError"}));
}

TEST_F(AuthenticateTest, NothingToRecoverRaises) {
  password->authenticated = true;
  int recovery = 0;
  int next = 0;
  bool option = true;
  EXPECT_THROW(ops().startRecoverCredential(recovery, next, option), AllCredentialsAreAuthorized);
}

}  // namespace
}  // namespace authops_test
