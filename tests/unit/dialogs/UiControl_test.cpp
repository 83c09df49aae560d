// The dialog bridge against the scripted dialog library: what each call hands the library,
// how the answers are read back, and the message table.
#include "authprovider/UiControl.h"

#include <gtest/gtest.h>

#include <memory>

#include "DialogTestSupport.h"
#include "dialogs/DialogJournal.h"

using namespace vyr::zph::authprovider;
using dialogs_test::policyMessage;
using dialogs_test::someUser;
using vyr::zph::ui::Credentials;

namespace {

class UiControlTest : public dialogs_test::DialogRoot {
 protected:
  void SetUp() override {
    DialogRoot::SetUp();
    policy.strings[u"authentication_message"] = policyMessage("Hello");
    policy.strings[u"os_token_init_message"] = policyMessage("Init");
    policy.strings[u"password_recovery_message"] = policyMessage("PW recovery");
    policy.strings[u"smartcard_recovery_message"] = policyMessage("SC recovery");
  }
  void TearDown() override {
    control.reset();
    DialogRoot::TearDown();
  }
  UiControl& bridge() {
    if (!control) control = std::make_unique<UiControl>(&policy, &users);
    return *control;
  }
  template <typename Result>
  Result guarded(std::function<Result()> call) {
    return dialogs_test::withWatchdog<Result>(call, [this] { control->abort(); });
  }
  std::string lastCall() {
    auto calls = vyr::zph::ui::journal::calls();
    return calls.empty() ? std::string() : calls.back();
  }

  dialogs_test::FakePolicy policy;
  dialogs_test::FakeUserData users;
  std::unique_ptr<UiControl> control;
};

TEST_F(UiControlTest, EachDialogFetchesThePolicyOnceAndTheNextSeesAChange) {
  writeScript(
      "dialog Authenticate\ndone 0\nrepeat\nend\ndialog NewPassword\ndone 0\nrepeat\nend\n");
  Credentials credentials;
  credentials.flags = 3;
  struct Case {
    const char* dialog;
    std::function<bool()> show;
  };
  const Case cases[] = {
      {"Authenticate",
       [&] {
         return bridge().authenticateUser(someUser(), credentials,
                                          vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
       }},
      {"NewPassword for a password",
       [&] {
         return bridge().changePassword(someUser(), vyr::zph::ui::CREDENTIAL_PASSWORD, 8, 0, 0, 0,
                                        0, 0);
       }},
      {"NewPassword for a PIN", [&] { return bridge().changePin(someUser()); }},
  };
  for (const Case& c : cases) {
    const int before = policy.fetches;
    EXPECT_TRUE(guarded<bool>(c.show)) << c.dialog;
    EXPECT_EQ(policy.fetches - before, 1) << c.dialog;
  }
  policy.bools[u"password_show"] = true;
  EXPECT_TRUE(guarded<bool>(cases[0].show));
  EXPECT_NE(lastCall().find("showPassword=1"), std::string::npos) << lastCall();
}

TEST_F(UiControlTest, UserNameDialogPassesTheDefaultAndReadsTheName) {
  writeScript("dialog GetUsername\ndone 0\ntext Username EXAMPLE\\carol\nend\n");
  EXPECT_TRUE(guarded<bool>([&] { return bridge().getUserName(QL_string(u"EXAMPLE\\alice")); }));
  EXPECT_EQ(lastCall(), "GetUsername index=0 message=Hello default=EXAMPLE\\alice");
  QL_string name(u"unchanged");
  int result = -1;
  bridge().getUserNameResponse(name, result);
  EXPECT_TRUE(name.equals(u"EXAMPLE\\carol"));
  EXPECT_EQ(result, 0);
}

TEST_F(UiControlTest, EveryDialogReachesTheLibraryWithItsArgumentsAndIndex) {
  writeScript(
      "dialog ChooseCredential\ndone 0\nint Credential 2\nend\n"
      "dialog Authenticate\ndone 0\nrepeat\nend\n"
      "dialog RecoveryError\ndone 4\nend\n"
      "dialog RecoverPassword\ndone 0\nrepeat\nend\n"
      "dialog NewPassword\ndone 0\nrepeat\nend\n"
      "dialog ShowMessage\ndone 0\nend\n"
      "dialog ShowToaster\ndone 0\nend\n");
  policy.bools = {{u"password_show", true},
                  {u"display_pin", false},
                  {u"change_pin", true},
                  {u"password_prevent_changes", false},
                  {u"password_no_anagrams", true},
                  {u"password_no_username", true},
                  {u"password_no_palindromes", true}};
  Credentials credentials;
  credentials.flags = 3;
  EXPECT_EQ(guarded<int>([&] {
              return bridge().chooseCredential(credentials, vyr::zph::ui::CREDENTIAL_SMARTCARD);
            }),
            2);
  EXPECT_EQ(lastCall(), "ChooseCredential index=4 credentials=0x3 preselected=2");

  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 7);
  }));
  EXPECT_EQ(lastCall(),
            "Authenticate index=4 user=EXAMPLE\\bob credentials=0x3 preselected=1 message=Hello "
            "showPassword=1 "
            "displayPin=0 allowChange=1 changePin=1 option=7");
  users.passwordState = 2;  // a password that may not be changed yet
  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
  }));
  EXPECT_NE(lastCall().find("allowChange=0"), std::string::npos) << lastCall();

  EXPECT_TRUE(guarded<bool>([&] { return bridge().recoveryChoice(); }));
  EXPECT_EQ(lastCall(), "RecoveryError index=5 text=");
  int choice = -1;
  bridge().getResultRecoveryChoice(choice);
  EXPECT_EQ(choice, 0);

  Credentials smartcardOnly;
  smartcardOnly.flags = 2;
  bool option = true;
  EXPECT_TRUE(guarded<bool>(
      [&] { return bridge().passwordRecovery(someUser(), 0, smartcardOnly, option); }));
  EXPECT_EQ(lastCall(),
            "RecoverPassword index=8 user=EXAMPLE\\bob message=SC recovery code=2-77 credential=2 "
            "credentials=0x2 "
            "option=1");
  Credentials both;
  both.flags = 3;
  option = false;
  EXPECT_TRUE(
      guarded<bool>([&] { return bridge().passwordRecovery(someUser(), 0, both, option); }));
  EXPECT_EQ(lastCall(),
            "RecoverPassword index=8 user=EXAMPLE\\bob message=PW recovery code=1-41 credential=1 "
            "credentials=0x3 "
            "option=0");
  EXPECT_TRUE(
      guarded<bool>([&] { return bridge().passwordRecovery(someUser(), 5, both, option); }));
  EXPECT_EQ(lastCall(),
            "RecoverPassword index=8 user=EXAMPLE\\bob message= code= credential=0 credentials=0x3 "
            "option=0");

  // The caller gives lower-case before upper-case; the library takes them the other way round.
  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().changePassword(someUser(), vyr::zph::ui::CREDENTIAL_PASSWORD, 8, 1, 2, 3, 4, 5);
  }));
  EXPECT_EQ(lastCall(),
            "NewPassword index=6 user=EXAMPLE\\bob credential=1 minimumLength=8 alphabetic=1 "
            "numeric=2 upperCase=4 "
            "lowerCase=3 special=5 rules=42 show=1");

  policy.bools = {{u"display_pin", true}};  // no "display_pin_rules"
  EXPECT_TRUE(guarded<bool>([&] { return bridge().changePin(someUser()); }));
  EXPECT_EQ(lastCall(),
            "NewPassword index=6 user=EXAMPLE\\bob credential=2 minimumLength=0 alphabetic=0 "
            "numeric=0 upperCase=0 "
            "lowerCase=0 special=0 rules=1 show=1");
  policy.bools[u"display_pin_rules"] = false;
  EXPECT_TRUE(guarded<bool>([&] { return bridge().changePin(someUser()); }));
  EXPECT_NE(lastCall().find("rules=0 show=1"), std::string::npos) << lastCall();

  EXPECT_TRUE(guarded<bool>([&] { return bridge().showMessage(someUser(), 3107); }));
  EXPECT_EQ(lastCall(), "ShowMessage index=2 user=EXAMPLE\\bob id=3107");
  EXPECT_TRUE(guarded<bool>([&] { return bridge().showMessage(nullptr, 3108); }));
  EXPECT_EQ(lastCall(), "ShowMessage index=2 user= id=3108");

  bridge().lockoutUser(30, true);
  EXPECT_EQ(lastCall(), "LockoutUser seconds=30 option=1");
  EXPECT_TRUE(bridge().synchroniseWarning());
  EXPECT_EQ(lastCall(), "ShowSynchroniseWarning");
  EXPECT_TRUE(bridge().synchroniseWarningEnd());
  EXPECT_EQ(lastCall(), "EndSynchroniseWarning");
  EXPECT_TRUE(bridge().toasterMessage(2));
  EXPECT_EQ(lastCall(), "ShowToaster index=10 title=Varnok Tandrel Media Shield id=3048 ready=1");
}

TEST_F(UiControlTest, LDAPPasswordIsReadOnceAndOnlyAfterSuccess) {
  writeScript(
      "dialog GetLDAPpassword\ndone 0\ntext Password dir pw 1\nend\ndialog GetLDAPpassword\ndone "
      "1\nend\n");
  EXPECT_TRUE(guarded<bool>([&] { return bridge().getLDAPpassword(someUser()); }));
  EXPECT_EQ(lastCall(), "GetLDAPpassword index=4 user=EXAMPLE\\bob message=Init showPassword=0");
  QL_string password;
  EXPECT_TRUE(bridge().getLDAPpasswordResponse(password));
  EXPECT_TRUE(password.equals(u"dir pw 1"));
  char16_t buffer[16] = {u'x'};
  EXPECT_EQ(bridge().GetString(u"Password", buffer, 16), 0)
      << "a secret must leave the map once read";

  EXPECT_TRUE(guarded<bool>([&] { return bridge().getLDAPpassword(someUser()); }));
  EXPECT_FALSE(bridge().getLDAPpasswordResponse(password));
}

struct ResponseCase {
  int done;
  int credential;
  int expectedSelection;
  bool secretRead;
};

TEST_F(UiControlTest, AuthenticateResponseFollowsTheResultSlotAndCredential) {
  const ResponseCase cases[] = {
      {0, 1, AUTHENTICATE_PASSWORD, true},
      {0, 2, AUTHENTICATE_SMARTCARD, true},
      {0, 512, AUTHENTICATE_SCPKI_RECOVERY, true},
      {0, 4, AUTHENTICATE_OSTOKEN, true},
      {0, 0, AUTHENTICATE_CANCEL, false},
      {0, 9, -1, false},
      {1, 1, AUTHENTICATE_CANCEL, false},
      {2, 1, AUTHENTICATE_CHANGE_USER, false},
      {4, 1, AUTHENTICATE_RECOVER_PASSWORD, false},
      {4, 2, AUTHENTICATE_RECOVER_SMARTCARD, false},
      {5, 1, AUTHENTICATE_CHOOSE_CREDENTIAL, false},
      {3, 1, -1, false},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE("done " + std::to_string(c.done) + " credential " + std::to_string(c.credential));
    control.reset();
    writeScript("dialog Authenticate\ndone " + std::to_string(c.done) + "\nint Credential " +
                std::to_string(c.credential) + "\nint NewPasswordRequired 1\ntext Password pw-" +
                std::to_string(c.done) + "\nend\n");
    Credentials credentials;
    credentials.flags = 3;
    ASSERT_TRUE(guarded<bool>([&] {
      return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_NONE, 0);
    }));
    AuthSelection selection = static_cast<AuthSelection>(-1);
    QL_string secret(u"untouched");
    bool newPassword = false;
    bridge().getAuthenticateResponse(selection, secret, newPassword);
    EXPECT_EQ(static_cast<int>(selection), c.expectedSelection);
    if (c.secretRead) {
      EXPECT_TRUE(secret.equals(u"pw-0"));
    } else if (c.done == 0) {
      EXPECT_TRUE(secret.is_empty());
    } else {
      EXPECT_TRUE(secret.equals(u"untouched"));
    }
    EXPECT_EQ(newPassword, c.done == 0);
    char16_t buffer[8];
    EXPECT_EQ(bridge().GetString(u"Password", buffer, 8), 0);
  }
}

TEST_F(UiControlTest, InitialPasswordTokenUsesThePlaceholderSettingWithoutADialog) {
  writePlaceholderSetting(u"5081642");
  Credentials credentials;
  credentials.flags = 0x10001;
  EXPECT_TRUE(
      bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0));
  EXPECT_TRUE(vyr::zph::ui::journal::calls().empty());
  AuthSelection selection = AUTHENTICATE_CANCEL;
  QL_string secret;
  bool newPassword = true;
  bridge().getAuthenticateResponse(selection, secret, newPassword);
  EXPECT_EQ(selection, AUTHENTICATE_PASSWORD);
  EXPECT_TRUE(secret.equals(u"5081642"));
  EXPECT_FALSE(newPassword);
}

TEST_F(UiControlTest, MissingOrMalformedPlaceholderGivesAnEmptySecret) {
  for (const char16_t* stored : {static_cast<const char16_t*>(nullptr), u"123456", u"12345a7"}) {
    if (stored != nullptr) writePlaceholderSetting(stored);
    Credentials credentials;
    credentials.flags = 0x10001;
    EXPECT_TRUE(
        bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0));
    AuthSelection selection = AUTHENTICATE_CANCEL;
    QL_string secret(u"x");
    bool newPassword = true;
    bridge().getAuthenticateResponse(selection, secret, newPassword);
    EXPECT_EQ(selection, AUTHENTICATE_PASSWORD);
    EXPECT_TRUE(secret.is_empty());
  }
}

TEST_F(UiControlTest, AfterAbortDialogsAnswerCancelledAtOnceUntilAbortComplete) {
  writeScript("dialog Authenticate\ndone 0\nint Credential 1\ntext Password pw\nrepeat\nend\n");
  Credentials credentials;
  credentials.flags = 3;
  bridge().abort();
  EXPECT_FALSE(
      bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0));
  AuthSelection selection = AUTHENTICATE_PASSWORD;
  QL_string secret;
  bool newPassword = false;
  bridge().getAuthenticateResponse(selection, secret, newPassword);
  EXPECT_EQ(selection, AUTHENTICATE_CANCEL);
  EXPECT_FALSE(bridge().showError(9401));
  EXPECT_FALSE(bridge().getUserName(QL_string(u"x")));
  EXPECT_EQ(bridge().chooseCredential(credentials, vyr::zph::ui::CREDENTIAL_NONE), 0);
  bool option = false;
  EXPECT_FALSE(bridge().passwordRecovery(someUser(), 0, credentials, option));
  int result = -1, next = -1;
  bridge().getPasswordRecoveryResult(result, next);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(next, AUTHENTICATE_CANCEL);
  bridge().lockoutUser(5, false);
  EXPECT_EQ(vyr::zph::ui::journal::calls(), std::vector<std::string>{"CloseRunningDialogs"});

  bridge().abortComplete();
  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0);
  }));
  bridge().getAuthenticateResponse(selection, secret, newPassword);
  EXPECT_EQ(selection, AUTHENTICATE_PASSWORD);
  EXPECT_TRUE(secret.equals(u"pw"));
}

struct ErrorCase {
  unsigned code;
  int value;  // -1: the one-argument form
  bool failureText;
  std::string expected;
};

TEST_F(UiControlTest, ShowErrorMapsCodesToMessageIds) {
  writeScript("dialog ShowError\ndone 0\nrepeat\nend\n");
  const ErrorCase cases[] = {
      {9429, -1, false, "ShowError index=1 id=3071 secondId=0 value=0"},
      {9429, -1, true, "ShowError index=1 text=Try again secondId=0 value=0"},
      {9429, 2, false, "ShowError index=1 id=3071 secondId=3083 value=2"},
      {9429, 2, true, "ShowError index=1 text=Try again secondId=3083 value=2"},
      {9501, -1, true, "ShowError index=1 text=Try again secondId=0 value=0"},
      {9501, -1, false, "ShowError index=1 id=3038 secondId=0 value=0"},
      {9401, -1, true, "ShowError index=1 id=3021 secondId=0 value=0"},
      {9402, 5, false, "ShowError index=1 id=3026 secondId=0 value=0"},
      {9800, -1, false, "ShowError index=1 id=3053 secondId=0 value=0"},
      {10101, -1, false, "ShowError index=1 id=3057 secondId=0 value=0"},
      {9999, -1, false, "ShowError index=1 id=0 secondId=0 value=0"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.failureText) {
      policy.strings[u"authentication_failure_message"] = policyMessage("Try again");
    } else {
      policy.strings.erase(u"authentication_failure_message");
    }
    const bool shown = guarded<bool>([&] {
      return c.value < 0 ? bridge().showError(c.code) : bridge().showError(c.code, c.value);
    });
    EXPECT_TRUE(shown);
    EXPECT_EQ(lastCall(), c.expected);
  }
}

TEST_F(UiControlTest, MessageTableCoversTheListedCodes) {
  const std::pair<unsigned, unsigned> pins[] = {
      {9001, 3071},  {9411, 3071}, {9507, 3026},  {9404, 3031},  {9505, 3032},  {9509, 3039},
      {9417, 3030},  {9419, 3025}, {9427, 3072},  {9601, 3078},  {9430, 3101},  {9431, 3106},
      {9709, 3066},  {9502, 3052}, {9503, 3060},  {9514, 3041},  {9515, 3043},  {9516, 3044},
      {9517, 3051},  {9518, 3118}, {9600, 3027},  {9603, 3034},  {9606, 3023},  {9607, 3036},
      {9608, 3037},  {9609, 3079}, {9610, 3110},  {9702, 3040},  {9705, 3070},  {9802, 3063},
      {9901, 3061},  {9902, 3062}, {10009, 3056}, {10010, 3055}, {10011, 3054}, {10100, 3058},
      {10102, 3059}, {0, 0}};
  for (const auto& [code, id] : pins) EXPECT_EQ(UiControl::messageIdFor(code, nullptr), id) << code;
  bool failureText = false;
  for (unsigned code : {9400u, 9405u, 9406u, 9429u, 9604u, 9605u, 9501u}) {
    UiControl::messageIdFor(code, &failureText);
    EXPECT_TRUE(failureText) << code;
  }
  UiControl::messageIdFor(9001, &failureText);
  EXPECT_FALSE(failureText);
}

TEST_F(UiControlTest, ChangePasswordAndPinResultsReadTheNewValuesOnce) {
  writeScript(
      "dialog NewPassword\ndone 0\ntext Newpassword n1\ntext Confirmpassword n2\nend\n"
      "dialog NewPassword\ndone 1\nend\n"
      "dialog NewPassword\ndone 0\ntext Newpin 1234\ntext Confirmpin 1234\nend\n");
  int result = -1;
  QL_string fresh, confirm;
  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().changePassword(someUser(), vyr::zph::ui::CREDENTIAL_PASSWORD, 8, 0, 0, 0, 0, 0);
  }));
  bridge().getChangePasswordResult(result, fresh, confirm);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fresh.equals(u"n1"));
  EXPECT_TRUE(confirm.equals(u"n2"));
  char16_t buffer[8];
  EXPECT_EQ(bridge().GetString(u"Newpassword", buffer, 8), 0);

  EXPECT_TRUE(guarded<bool>([&] {
    return bridge().changePassword(someUser(), vyr::zph::ui::CREDENTIAL_PASSWORD, 8, 0, 0, 0, 0, 0);
  }));
  bridge().getChangePasswordResult(result, fresh, confirm);
  EXPECT_EQ(result, 1);

  EXPECT_TRUE(guarded<bool>([&] { return bridge().changePin(someUser()); }));
  bridge().getChangePinResult(result, fresh, confirm);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fresh.equals(u"1234"));
  EXPECT_EQ(bridge().GetString(u"Confirmpin", buffer, 8), 0);
}

TEST_F(UiControlTest, GetStringStaysInsideTheCallersBuffer) {
  bridge().SetString(u"Username", u"abcdef");
  char16_t buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
  EXPECT_EQ(bridge().GetString(u"Username", buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(buffer[4], u'#');
  EXPECT_EQ(bridge().GetString(u"Username", buffer, 0), 0);
  EXPECT_EQ(bridge().GetString(u"Username", nullptr, 4), 0);
  EXPECT_EQ(bridge().GetString(u"Nothing", buffer, 6), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(bridge().GetInt(u"Nothing"), 0);
  bridge().SetInt(u"Credential", 512);
  EXPECT_EQ(bridge().GetInt(u"Credential"), 512);
}

TEST_F(UiControlTest, RecoveryResultTable) {
  const int cases[][4] = {{0, 1, 0, 0}, {0, 2, 0, 1}, {0, 4, 0, 5}, {2, 1, 2, 3},
                          {5, 1, 2, 4}, {1, 1, 2, 5}, {7, 1, 2, 5}};
  for (const auto& c : cases) {
    control.reset();
    writeScript("dialog RecoverPassword\ndone " + std::to_string(c[0]) + "\nint Credential " +
                std::to_string(c[1]) + "\nend\n");
    Credentials credentials;
    credentials.flags = 1;
    bool option = false;
    ASSERT_TRUE(guarded<bool>(
        [&] { return bridge().passwordRecovery(someUser(), 0, credentials, option); }));
    int result = -1, next = -1;
    bridge().getPasswordRecoveryResult(result, next);
    EXPECT_EQ(result, c[2]) << c[0];
    EXPECT_EQ(next, c[3]) << c[0];
  }
}

}  // namespace
