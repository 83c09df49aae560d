// Changes made on the management server after logon reach the logged-on user through the
// post-authentication synchronisation: zph-host runs the provider with every stand-in real
// and zph-admin changes the server between its steps. The policy sets every
// synchronisation wait to one minute; the first refresh from the server comes one success
// interval after the logon's own synchronisation.
#include "DemoWorldFixture.h"

namespace {

using zph::test::DemoWorldTest;
using zph::test::HostRun;

constexpr char kPassword[] = "Sync-test-Passw0rd";
constexpr char kNewPassword[] = "Sync-test-Changed-Passw0rd";
constexpr char kAddedKey[] = "{3C1F7A52-8E4B-4D6A-9B27-5E0C1D2F3A41}";
// The refresh comes one minute after the logon: the longest wait for its outcome, and a
// wait that surely outlasts it.
constexpr char kSyncLimitMs[] = "75000";
constexpr char kPastSyncMs[] = "70000";
constexpr char kWaitMs[] = "30000";

std::string authenticate(const std::string& password, bool repeat = false) {
  return "dialog Authenticate\nint Credential 1\ntext Password " + password + "\ndone 0\n" +
         (repeat ? "repeat\n" : "") + "end\n";
}

std::string key_request(const std::string& key) {
  return "get_information <constraints><keys><key id=\"" + key + "\"/></keys></constraints>\n";
}

class PostAuthSyncScenario : public DemoWorldTest {
 protected:
  void make_world(const std::string& answers) {
    zph::host::DemoPolicy policy;
    policy.sync_minutes = 1;
    make(answers, kPassword, policy);
  }
  const std::string& key(size_t i) const { return world_->setup().user().key_ids.at(i); }
  const std::string& user_id() const { return world_->setup().user().id; }
  static HostRun road(const std::string& steps) { return host("start --system\nstart\n" + steps); }
};

TEST_F(PostAuthSyncScenario, AKeyAssignedAndOneRevokedAfterLogonReachTheVault) {
  make_world(authenticate(kPassword));
  // The changes follow the run's first attempt, made as it starts: the polling refresh a
  // minute later is the one that brings them (a slow build may still meet the first).
  const HostRun run = road(
      key_request(key(0)) + "keys_in_vault 2 " + kWaitMs + " +" + key(0) + " +" + key(1) +
      "\nwait 3000\nadmin assign-key --user " + user_id() + " --key-id " + kAddedKey +
      " --name Added-after-logon\nadmin revoke-key --user " + user_id() + " --key-id " + key(1) +
      "\nkeys_in_vault 2 " + kSyncLimitMs + " +" + key(0) + " +" + kAddedKey + " -" + key(1) +
      "\nnotify <notification type=\"user_logoff\"/>\nkeys_in_vault 0 " + kWaitMs + "\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(PostAuthSyncScenario, APasswordChangedOnTheServerAfterLogonIsTheOneAskedFor) {
  make_world(authenticate(kPassword));
  const HostRun logged_on =
      road(key_request(key(0)) + "keys_in_vault 2 " + kWaitMs + "\nadmin reissue-token --user " +
           user_id() + " --password-file - | " + kNewPassword + "\nwait " + kPastSyncMs +
           "\nnotify <notification type=\"user_logoff\"/>\nkeys_in_vault 0 " + kWaitMs + "\n");
  ASSERT_EQ(logged_on.status, 0) << logged_on.output;
  // With the server gone the next load has only what the synchronisation stored (a load
  // from the server would take the new token without it): the old password is refused.
  world_->stop_server();
  std::ofstream(world_->root() + "/dialogs/next.txt")
      << authenticate(kPassword) + authenticate(kNewPassword);
  const HostRun next =
      host("start --system\nstart\n" + key_request(key(0)) + "keys_in_vault 2 " + kWaitMs +
               "\ndialogs\n"
               "expect Authenticate; ShowError index=1 id=3071 secondId=0 "
               "value=0; Authenticate;\n",
           {"dialogs.script=dialogs/next.txt"});
  EXPECT_EQ(next.status, 0) << next.output;
}

}  // namespace
