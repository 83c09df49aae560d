// A password change end to end: the dialog library stand-in answers through the dialog
// bridge, the new envelope is stored and waits in the local store for the server.
#include <gtest/gtest.h>

#include "ChangeThroughDialog.h"
#include "authprovider/PasswordControl.h"
#include "authprovider/UiControl.h"
#include "base/Context.h"
#include "unit/dialogs/DialogTestSupport.h"
#include "user/Password.h"
#include "user/SyncMode.h"
#include "user/User.h"
#include "user/UserService.h"

namespace password_test {
namespace {

using vyr::zph::authprovider::PasswordControl;
using vyr::zph::authprovider::UiControl;

TEST_F(ChangeThroughDialog, ARequiredChangeSucceedsAndIsQueuedForTheServer) {
  writePolicies(
      "<password_minimum_length>-4</password_minimum_length>"
      "<password_minimum_numeric_characters>1</password_minimum_numeric_characters>"
      "<password_enable_history>true</password_enable_history>");
  storeUserWithPassword(3, 0, 1);
  const int64_t storedAt = clock_->unix_time_ms();
  writeScript(
      "dialog NewPassword\ndone 0\ntext Newpassword Secret#2023\ntext Confirmpassword "
      "Secret#2023\nend\n"
      "dialog NewPassword\ndone 0\ntext Newpassword Fr\xc3\xa4sh-7\ntext Confirmpassword "
      "Fr\xc3\xa4sh-7\nend\n"
      "dialog ShowError\ndone 0\nrepeat\nend\n");
  dialogs_test::FakePolicy policy;
  policy.bools = {{u"password_no_username", true}, {u"password_no_sequences", true}};
  dialogs_test::FakeUserData userData;
  userData.logonName = u"CORP\\jdoe";
  UiControl bridge(&policy, &userData);
  PasswordControl control(&bridge);

  ASSERT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  ASSERT_TRUE(control.isPasswordChangeRequired(&control_));
  clock_->advance(60000);
  auto changed = dialogs_test::withWatchdog<bool>(
      [&] { return control.changePassword(&control_, 1, QL_string(kPassword)); },
      [] { vyr::zph::ui::UIinterface::freeStatics(); });
  ASSERT_TRUE(changed);

  // The dialog was shown the clamped minimum that checkRules tests, and the rule bits.
  const std::vector<std::string> calls = vyr::zph::ui::journal::calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0],
            "NewPassword index=6 user=CORP\\jdoe credential=1 minimumLength=0 alphabetic=0 "
            "numeric=1 upperCase=0 lowerCase=0 special=0 rules=12 show=0");
  EXPECT_NE(calls[1].find("ShowError"), std::string::npos) << calls[1];  // same as the old one
  EXPECT_EQ(calls[2].substr(0, 11), "NewPassword");

  // Stored: the new envelope opens with the new password to the same ikey, the change bit
  // is clear, and the user's time stamp is newer than the server's copy.
  vyr::zph::user::UserService service(std::make_shared<vyr::zph::base::Context>());
  auto user = service.loadUser(kDirectoryId, 3, vyr::zph::user::Sync_None, nullptr);
  ASSERT_EQ(user->passwords.size(), 1u);
  const vyr::zph::user::Password& row = user->passwords[0];
  EXPECT_EQ(row.State, 3);
  EXPECT_EQ(row.UserAction, 0);
  EXPECT_GT(user->getTStamp(), storedAt);
  EXPECT_TRUE(control_.isUnsynchronised());
  vyr::zph::authprovider::UserDataControl fresh;
  ASSERT_EQ(fresh.loadUserData(vyr::zph::authprovider::UserDataControl::kLoadLocal,
                               {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr),
            0);
  PasswordControl check(nullptr);
  EXPECT_TRUE(check.authenticateUser(&fresh, QL_string(u"Fr\u00e4sh-7"), false));
  EXPECT_TRUE(check.getIkeyData().equals(ikey_));
  EXPECT_FALSE(check.authenticateUser(&fresh, QL_string(kPassword), true));
  EXPECT_EQ(auditEvents().back().substr(0, 11), "event=20512");
}

// Class counts that together ask for more than the dialog can take are lowered before the
// dialog shows them, and a password of the longest length the dialog delivers meets them.
TEST_F(ChangeThroughDialog, CountsThatCannotAllBeMetAreLoweredBeforeTheDialogShowsThem) {
  writePolicies(
      "<password_minimum_upper_case_characters>100</password_minimum_upper_case_characters>"
      "<password_minimum_lower_case_characters>100</password_minimum_lower_case_characters>");
  storeUserWithPassword(3, 0, 1);
  const std::string longest = std::string(100, 'Q') + std::string(99, 'q');
  writeScript("dialog NewPassword\ndone 0\ntext Newpassword " + longest +
              "\ntext Confirmpassword " + longest +
              "\nend\n"
              "dialog ShowError\ndone 0\nrepeat\nend\n");
  dialogs_test::FakePolicy policy;
  dialogs_test::FakeUserData userData;
  userData.logonName = u"CORP\\jdoe";
  UiControl bridge(&policy, &userData);
  PasswordControl control(&bridge);

  ASSERT_TRUE(control.authenticateUser(&control_, QL_string(kPassword), false));
  auto changed = dialogs_test::withWatchdog<bool>(
      [&] { return control.changePassword(&control_, 1, QL_string(kPassword)); },
      [] { vyr::zph::ui::UIinterface::freeStatics(); });
  const std::vector<std::string> calls = vyr::zph::ui::journal::calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_NE(calls[0].find(" upperCase=100 lowerCase=99 "), std::string::npos) << calls[0];
  ASSERT_TRUE(changed);

  vyr::zph::authprovider::UserDataControl fresh;
  ASSERT_EQ(fresh.loadUserData(vyr::zph::authprovider::UserDataControl::kLoadLocal,
                               {vyr::zph::authprovider::Hint_UUID, kDirectoryId}, true, nullptr),
            0);
  PasswordControl check(nullptr);
  const std::u16string stored = std::u16string(100, u'Q') + std::u16string(99, u'q');
  EXPECT_TRUE(check.authenticateUser(&fresh, QL_string(stored.c_str()), false));
}

}  // namespace
}  // namespace password_test
