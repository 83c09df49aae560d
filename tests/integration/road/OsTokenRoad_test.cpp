// The OS token end to end: a Windows logon of a domain user whose every key is on the OS
// token sends the initialisation (with the directory password under the server's key), the
// server's answer reaches the user-mode thread through the session's OS-token event and the
// keys load; logoff unloads them, and the next Windows logon loads them with no dialog.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AuditLog.h"
#include "DemoWorldFixture.h"
#include "PolicySource.h"

namespace {

using zph::test::DemoWorldTest;
using zph::test::HostRun;

constexpr char kPassword[] = "Road-test-Passw0rd";
constexpr char kDirectoryPassword[] = "Directory#Pass1";
constexpr char kWaitMs[] = "30000";

constexpr char kWindowsLogon[] =
    "notify <function name=\"simple_notify\"><simple_notify>user_logon</simple_notify>"
    "</function>\n";
constexpr char kLogoff[] = "notify <notification type=\"user_logoff\"/>\n";

std::string directoryPasswordAnswer(const std::string& password) {
  return "dialog GetLDAPpassword\ntext Password " + password + "\ndone 0\nend\n";
}

class OsTokenRoad : public DemoWorldTest {
 protected:
  const zph::host::DemoUser& user() const { return world_->setup().user(); }

  // zph-admin's output; the test fails when it does.
  std::string admin(const std::vector<std::string>& args, const std::string& input = "") {
    std::string said;
    EXPECT_EQ(
        zph::host::ChildProcess::run(zph::test::host_folder() + "/zph-admin", args, input, said), 0)
        << said;
    return said;
  }

  // Every key of the demo user moves to a new OS token; the user gets a directory password
  // and the policy asks for Windows logon and directory authentication under the server's
  // key.
  void provisionOsToken() {
    const std::string& id = user().id;
    admin({"os-token", "--user", id});
    for (const std::string& key : user().key_ids) {
      admin({"assign-key", "--user", id, "--token", "os", "--key-id", key});
      admin({"revoke-key", "--user", id, "--key-id", key});
    }
    admin({"directory-password", "--user", id, "--password-file", "-"}, kDirectoryPassword);
    std::string serverKey = admin({"server-key"});
    while (!serverKey.empty() && (serverKey.back() == '\n' || serverKey.back() == '\r'))
      serverKey.pop_back();
    const std::string path = zph::host::PolicySource::file_path();
    std::ifstream in(path);
    std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = policy.rfind("</policies>");
    ASSERT_NE(end, std::string::npos) << policy;
    policy.insert(end,
                  "  <enable_windows_logon>true</enable_windows_logon>\r\n"
                  "  <enable_AD_authentication_for_OS_token>true"
                  "</enable_AD_authentication_for_OS_token>\r\n"
                  "  <zph_kiv_public_key>" +
                      serverKey + "</zph_kiv_public_key>\r\n");
    std::ofstream(path, std::ios::trunc) << policy;
  }

  // Audit lines of the OS token (token type 3) that hold the text.
  static int audited(const std::string& text) {
    int count = 0;
    for (const std::string& line : zph::host::AuditLog::lines())
      if (line.find(text) != std::string::npos && line.find("TokenType=3") != std::string::npos)
        ++count;
    return count;
  }

  std::string vaultHoldsBoth() const {
    return "keys_in_vault 2 " + std::string(kWaitMs) + " +" + user().key_ids[0] + " +" +
           user().key_ids[1] + "\n";
  }
  static std::string vaultEmpty() { return "keys_in_vault 0 " + std::string(kWaitMs) + "\n"; }
};

TEST_F(OsTokenRoad, InitialisedThroughTheUserModeThreadThenAWindowsLogonNeedsNoDialog) {
  make(directoryPasswordAnswer(kDirectoryPassword), kPassword);
  provisionOsToken();
  // The first Windows logon: the directory password once, then the server's answer through
  // the OS-token event loads the keys; logoff unloads them.
  const HostRun first = host(std::string("start --system\nstart\n") + kWindowsLogon +
                             vaultHoldsBoth() + "dialogs ShowToaster " + kWaitMs +
                             "\nexpect GetLDAPpassword; ShowToaster;\n" + kLogoff + vaultEmpty());
  ASSERT_EQ(first.status, 0) << first.output;
  // The answer came through the user-mode thread (20510), before the logon (20512).
  EXPECT_EQ(audited("event=20510\t"), 1);
  EXPECT_EQ(audited("event=20511\t"), 0);
  // A reload after the server synchronisation opens the token again: one logon or more.
  const int firstLogons = audited("event=20512\t");
  EXPECT_GE(firstLogons, 1);
  // A new session: the Windows logon opens the stored token at once, with no dialog but the
  // logon's toaster.
  std::ofstream(world_->root() + "/dialogs/none.txt") << "dialog Authenticate\nend\n";
  const HostRun second =
      host(std::string("start --system\nstart\n") + kWindowsLogon + vaultHoldsBoth() +
               "dialogs ShowToaster " + kWaitMs + "\n" + kLogoff + vaultEmpty(),
           {"dialogs.script=dialogs/none.txt"});
  EXPECT_EQ(second.status, 0) << second.output;
  const size_t dialogs = second.output.rfind("\ndialogs: ");
  ASSERT_NE(dialogs, std::string::npos) << second.output;
  const std::string shown =
      second.output.substr(dialogs, second.output.find('\n', dialogs + 1) - dialogs);
  EXPECT_EQ(shown.find("Authenticate"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("GetLDAPpassword"), std::string::npos) << shown;
  // No new initialisation: the stored answer opened.
  EXPECT_EQ(audited("event=20510\t"), 1);
  EXPECT_GT(audited("event=20512\t"), firstLogons);
}

// A wrong directory password: the server refuses, the user-mode thread shows 9431 (message
// 3106), the refusal is audited and no key loads.
TEST_F(OsTokenRoad, AWrongDirectoryPasswordIsRefusedAndShown) {
  make(directoryPasswordAnswer("not-the-password"), kPassword);
  provisionOsToken();
  const HostRun run =
      host(std::string("start --system\nstart\n") + kWindowsLogon + "dialogs ShowError " + kWaitMs +
           "\nexpect GetLDAPpassword; ShowError index=1 id=3106 secondId=0 "
           "value=0;\nvault\nexpect no keys\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // The provider's end waited for the user-mode thread's handling of the answer.
  EXPECT_EQ(audited("event=20511\t"), 1) << run.output;
  EXPECT_EQ(audited("event=20510\t"), 0);
  EXPECT_EQ(audited("event=20512\t"), 0);
}

}  // namespace
