// The smartcard road end to end: zph-host processes load libzphauth.so through
// DllGetClassObject, a simulated card sits in a virtual reader of the real pcscd, and the
// keys are watched in the vault.
#include <string>
#include <vector>

#include "DemoWorldFixture.h"

namespace {

using zph::test::DemoWorldTest;
using zph::test::HostRun;

constexpr char kPassword[] = "Road-test-Passw0rd";
constexpr char kPin[] = "1234";
constexpr char kNewPin[] = "8642";
constexpr char kRecoveryPassword[] = "Recovery-Passw0rd-1";
constexpr char kNewRecoveryPassword[] = "Quartz-Lantern-58";
constexpr char kWaitMs[] = "30000";
constexpr char kLogoff[] = "notify <notification type=\"user_logoff\"/>\n";

// The Authenticate dialog answered with a credential (2 the card, 512 the recovery password)
// and its secret; hold: the call waits for the named event.
std::string authenticate(int credential, const std::string& secret, bool change = false,
                         const std::string& hold = "") {
  return "dialog Authenticate\n" + (hold.empty() ? std::string() : "hold " + hold + "\n") +
         "int Credential " + std::to_string(credential) + "\ntext Password " + secret +
         "\nint NewPasswordRequired " + (change ? "1" : "0") + "\ndone 0\nend\n";
}
std::string with_card(const std::string& pin, bool change = false) {
  return authenticate(2, pin, change);
}
constexpr char kCancel[] = "dialog Authenticate\nend\n";

std::string key_request(const std::string& key) {
  return "get_information <constraints><keys><key id=\"" + key + "\"/></keys></constraints>\n";
}

std::string keys_in_vault(int count, const std::string& limit_ms = kWaitMs) {
  return "keys_in_vault " + std::to_string(count) + " " + limit_ms + "\n";
}

// The dialog calls once the logon's toaster has come: it follows the keys into the vault.
std::string dialogs_after_toaster() { return std::string("dialogs ShowToaster ") + kWaitMs + "\n"; }

class SmartcardRoad : public DemoWorldTest {
 protected:
  const std::string& key(size_t i) const { return world_->setup().user().key_ids.at(i); }

  // The world, a card for the demo user with its CA trusted, and a smartcard token sealed to
  // the card with both keys assigned to it.
  void make_with_card(const std::string& answers, const std::string& card_options = "",
                      const zph::host::DemoPolicy& policy = zph::host::DemoPolicy()) {
    make(answers, kPassword, policy);
    if (HasFatalFailure()) return;
    const zph::host::DemoUser& user = world_->setup().user();
    std::string steps = "card_make demo " + card_options + "\ncard_trust demo\n" +
                        "admin smartcard-token --user " + user.id + " --certificate " +
                        world_->root() + "/cards/demo.pem\n";
    for (size_t i = 0; i < user.key_ids.size(); ++i)
      steps += "admin assign-key --user " + user.id + " --key-id " + user.key_ids[i] +
               " --name Demo-key-" + std::to_string(i) + " --token smartcard\n";
    const HostRun made = host(steps);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // The two instances started, then steps.
  static HostRun road(const std::string& steps) { return host("start --system\nstart\n" + steps); }
};

TEST_F(SmartcardRoad, TheCardAndItsPinLoadTheKeys) {
  make_with_card(with_card(kPin));
  const HostRun run =
      road("card_insert demo\n" + key_request(key(0)) + keys_in_vault(2) + dialogs_after_toaster() +
           "expect dialogs: Authenticate; ShowToaster;\n" +
           "audit\nexpect event=20512\naudit\nexpect SSO=False\n" + "audit\nexpect TokenType=2\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find(kPin), std::string::npos) << "the PIN reached the output";
}

TEST_F(SmartcardRoad, AWrongPinIsShownThenTheRightOneLoadsTheKeys) {
  make_with_card(with_card("9999") + with_card(kPin));
  const HostRun run = road("card_insert demo\n" + key_request(key(0)) + keys_in_vault(2) +
                           dialogs_after_toaster() + "expect dialogs: Authenticate; ShowError" +
                           "\ndialogs\nexpect ; Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

// Pulling the card of an authenticated smartcard: with "enable_lock" its keys go and the
// user is logged off; without it the keys stay.
TEST_F(SmartcardRoad, PullingTheCardAfterTheLogonUnloadsTheKeysAsThePolicySays) {
  const struct {
    const char* name;
    bool enable_lock;
    std::string after_removal;
  } cases[] = {
      {"lock", true, keys_in_vault(0)},
      {"no lock", false, "wait 3000\n" + keys_in_vault(2, "1000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zph::host::DemoPolicy policy;
    policy.enable_lock = c.enable_lock;
    make_with_card(with_card(kPin), "", policy);
    if (HasFatalFailure()) return;
    const HostRun run = road("card_insert demo\n" + key_request(key(0)) + keys_in_vault(2) +
                             dialogs_after_toaster() + "card_remove\n" + c.after_removal);
    EXPECT_EQ(run.status, 0) << run.output;
    world_.reset();
  }
}

// The card is pulled while its PIN's dialog is up: the attempt meets no card and loads
// nothing; the card put back, the next attempt loads the keys.
TEST_F(SmartcardRoad, ACardPulledDuringTheAuthenticationLoadsNothingUntilItIsBack) {
  make_with_card(authenticate(2, kPin, false, "Local\\road-pin-1") +
                 authenticate(2, kPin, false, "Local\\road-pin-2"));
  const HostRun run =
      road("card_insert demo\n" + key_request(key(0)) + "dialogs Authenticate " + kWaitMs +
           "\ncard_remove\nrelease Local\\road-pin-1\ndialogs ShowError " + kWaitMs + "\n" +
           keys_in_vault(0, "1000") + "card_insert demo\nrelease Local\\road-pin-2\n" +
           keys_in_vault(2) + dialogs_after_toaster() +
           // 3070: no card in a reader (9705).
           "expect dialogs: Authenticate; ShowError index=1 id=3070 secondId=0 value=0; "
           "Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

// The card is pulled while the keys it opened are in and another authentication (the
// password, for a key of the password token alone) waits in its dialog: the card-monitor
// thread unloads the card's keys while the controller thread is in that authentication, and
// the log-off the removal queues closes the dialog, so nothing is loaded after it.
TEST_F(SmartcardRoad, ACardPulledWhileAnotherAuthenticationRunsUnloadsItsKeys) {
  // The password's dialog is never answered: only the provider's closing ends it.
  make_with_card(with_card(kPin) + "dialog Authenticate\nnever\nend\n");
  if (HasFatalFailure()) return;
  constexpr char kThird[] = "{3C1D5E2F-4A6B-4C8D-9E0F-A1B2C3D4E5F6}";
  const HostRun assigned = host("admin assign-key --user " + world_->setup().user().id +
                                " --key-id " + kThird + " --name Password-only\n");
  ASSERT_EQ(assigned.status, 0) << assigned.output;
  // The card's logon comes from the host's log-on notification: a key request for the third
  // key made while a key request's event is still queued would be refused as its equal.
  const HostRun run = road(
      "card_insert demo\nnotify <function name=\"simple_notify\"><simple_notify>logon"
      "</simple_notify></function>\n" +
      keys_in_vault(2) + dialogs_after_toaster() + key_request(kThird) + "dialogs Authenticate " +
      kWaitMs + " 2\ncard_remove\n" + keys_in_vault(0) + "dialogs CloseRunningDialogs " + kWaitMs +
      "\nwait 2000\n" + keys_in_vault(0, "1000") +
      "dialogs\nexpect Authenticate; ShowToaster; Authenticate; CloseRunningDialogs;\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // Nothing came after the closing: no sign-in went on past the log-off.
  const size_t last = run.output.rfind("\ndialogs: ");
  ASSERT_NE(last, std::string::npos) << run.output;
  const std::string shown = run.output.substr(last + 1, run.output.find('\n', last + 1) - last - 1);
  EXPECT_EQ(shown.substr(shown.size() - std::string("CloseRunningDialogs;").size()),
            "CloseRunningDialogs;")
      << shown;
}

TEST_F(SmartcardRoad, APinChangedAtTheLogonIsTheCardsPinFromThenOn) {
  make_with_card(with_card(kPin, true) + "dialog NewPassword\ntext Newpin " + kNewPin +
                 "\ntext Confirmpin " + kNewPin + "\ndone 0\nend\n" + with_card(kPin) +
                 with_card(kNewPin));
  const HostRun run =
      road("card_insert demo\n" + key_request(key(0)) + keys_in_vault(2) + dialogs_after_toaster() +
           "audit\nexpect event=20515\n" + kLogoff + keys_in_vault(0) + key_request(key(0)) +
           keys_in_vault(2) + dialogs_after_toaster() +
           // 3038: a wrong PIN (9501), the old one.
           "dialogs\nexpect dialogs: Authenticate; NewPassword; ShowToaster; "
           "CloseRunningDialogs; Authenticate; ShowError index=1 id=3038 "
           "secondId=0 value=0; Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

// A card whose PIN is blocked, recovery issued on the server, and the recovery password
// loading the keys through the smartcard token's recovery keys with no card in a reader (the
// Windows account is the user's, so the owner check needs no card); the change the server
// asks for follows, and from then on only the new recovery password opens the token. No
// reader monitor follows a recovery logon: an empty reader would read as the card's removal.
TEST_F(SmartcardRoad, ABlockedPinIsRecoveredWithTheRecoveryPasswordAndItsChange) {
  make_with_card(with_card("0000") + with_card("0000") + kCancel +
                     "dialog Authenticate\nint Credential 2\ndone 4\nend\n"
                     "dialog RecoverPassword\nint Credential 2\ndone 0\nend\n" +
                     authenticate(512, kRecoveryPassword, false) +
                     "dialog NewPassword\ntext Newpassword " + kNewRecoveryPassword +
                     "\ntext Confirmpassword " + kNewRecoveryPassword + "\ndone 0\nend\n" +
                     authenticate(512, kRecoveryPassword) + authenticate(512, kNewRecoveryPassword),
                 "tries=1");
  if (HasFatalFailure()) return;
  const std::string& id = world_->setup().user().id;
  const HostRun run = road(
      // One wrong PIN uses the card's one try; the next meets the blocked PIN.
      "card_insert demo\n" + key_request(key(0)) + "dialogs Authenticate " + kWaitMs +
      " 3\nexpect dialogs: Authenticate; ShowError index=1 id=3038 secondId=0 value=0; "
      "Authenticate;\n" +
      keys_in_vault(0, "1000") + "card_remove\n" + "admin issue-recovery --user " + id +
      " --password-file - --change-required | " + kRecoveryPassword + "\n" + key_request(key(0)) +
      keys_in_vault(2) + dialogs_after_toaster() +
      // The recovery dialog, the forced synchronisation that brings the recovery data, the
      // recovery password, the change the server asks for (message 3107) and the new one.
      "expect RecoverPassword; ShowSynchroniseWarning; EndSynchroniseWarning; Authenticate; "
      "ShowMessage; NewPassword; ShowToaster;\n" +
      "audit\nexpect event=20512\n" + kLogoff + keys_in_vault(0) + key_request(key(0)) +
      keys_in_vault(2) + dialogs_after_toaster() +
      // 3071: the old recovery password is wrong now (9605).
      "dialogs\nexpect CloseRunningDialogs; Authenticate; ShowError index=1 id=3071 secondId=0 "
      "value=0; Authenticate; ShowToaster;\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find(kRecoveryPassword), std::string::npos) << "a password was shown";
}

}  // namespace
