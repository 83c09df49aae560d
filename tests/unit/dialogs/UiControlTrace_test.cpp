// Passwords typed in dialogs and the placeholder password never reach the trace file, with
// tracing switched on.
#include <gtest/gtest.h>


#include "DialogTestSupport.h"
#include "authprovider/UiControl.h"
#include "platform/codepage.h"
#include "platform/fake_clock.h"
#include "unit/trace/TraceFileAccess.h"

using namespace vyr::zph::authprovider;
using dialogs_test::someUser;

namespace {

class UiControlTraceTest : public dialogs_test::DialogRoot {
 protected:
  void SetUp() override {
    DialogRoot::SetUp();
    // A fresh clock, so no earlier reading of the trace switch is still cached.
    zph::platform::set_clock(std::make_shared<zph::platform::FakeClock>(++starts * 100000000));
    ASSERT_TRUE(zph::test::enableSystemProfileTracing());
  }
  void TearDown() override {
    zph::platform::set_clock(nullptr);
    DialogRoot::TearDown();
  }
  std::string traceFile() { return zph::test::readTraceFile(); }
  static inline uint64_t starts = 0;
};

TEST_F(UiControlTraceTest, TypedPasswordsNeverReachTheTraceFile) {
  const std::u16string secrets[] = {u"Tr4ce-Secret!", u"N3w-Secret#1", u"C0nfirm-Secret#2",
                                    u"D1r-Secret%", u"7364019"};
  writePlaceholderSetting(secrets[4]);
  writeScript(
      "dialog Authenticate\ndone 0\nint Credential 1\ntext Password Tr4ce-Secret!\nend\n"
      "dialog NewPassword\ndone 0\ntext Newpassword N3w-Secret#1\ntext Confirmpassword "
      "C0nfirm-Secret#2\nend\n"
      "dialog GetLDAPpassword\ndone 0\ntext Password D1r-Secret%\nend\n"
      "dialog ShowError\ndone 0\nend\n");
  dialogs_test::FakePolicy policy;
  dialogs_test::FakeUserData users;
  policy.strings[u"authentication_failure_message"] = dialogs_test::policyMessage("Wrong");
  {
    UiControl bridge(&policy, &users);
    vyr::zph::ui::Credentials credentials;
    credentials.flags = 3;
    AuthSelection selection;
    QL_string secret;
    bool required = false;
    ASSERT_TRUE(
        bridge.authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0));
    bridge.getAuthenticateResponse(selection, secret, required);
    EXPECT_TRUE(secret.equals(secrets[0].c_str()));
    ASSERT_TRUE(
        bridge.changePassword(someUser(), vyr::zph::ui::CREDENTIAL_PASSWORD, 8, 0, 0, 0, 0, 0));
    int result = -1;
    QL_string fresh, confirm;
    bridge.getChangePasswordResult(result, fresh, confirm);
    EXPECT_TRUE(fresh.equals(secrets[1].c_str()));
    ASSERT_TRUE(bridge.getLDAPpassword(someUser()));
    EXPECT_TRUE(bridge.getLDAPpasswordResponse(secret));
    EXPECT_TRUE(secret.equals(secrets[3].c_str()));
    EXPECT_TRUE(bridge.showError(9429, 2));
    credentials.flags = 0x10001;
    ASSERT_TRUE(
        bridge.authenticateUser(someUser(), credentials, vyr::zph::ui::CREDENTIAL_PASSWORD, 0));
    bridge.getAuthenticateResponse(selection, secret, required);
    EXPECT_TRUE(secret.equals(secrets[4].c_str()));
  }
  const std::string trace = traceFile();
  ASSERT_NE(trace.find(zph::test::utf16leBytes(u"vyr::zph::authprovider::UiControl::authenticateUser")),
            std::string::npos)
      << "tracing was not on";
  EXPECT_NE(trace.find(zph::test::utf16leBytes(u"Given error Wrong, we're displaying error 3071.")),
            std::string::npos);
  for (const std::u16string& secret : secrets) {
    EXPECT_EQ(trace.find(zph::test::utf16leBytes(secret)), std::string::npos)
        << zph::platform::utf16_to_utf8(secret);
    EXPECT_EQ(trace.find(zph::platform::utf16_to_utf8(secret)), std::string::npos)
        << zph::platform::utf16_to_utf8(secret);
  }
}

}  // namespace
