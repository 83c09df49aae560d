// The smartcard road end to end: zph-host processes load libzphauth.so through
// DllGetClassObject, a simulated card sits in a virtual reader of the real pcscd, and the
// keys are watched in the vault.
#include <fstream>
#include <iostream>

#include "DemoWorldFixture.h"

namespace {

using zph::test::DemoWorldTest;
using zph::test::HostRun;

constexpr char kPassword[] = "Road-test-Passw0rd";
constexpr char kPin[] = "1234";
constexpr char kWaitMs[] = "30000";

std::string with_card(const std::string& pin, bool change = false) {
  return "dialog Authenticate\nint Credential 2\ntext Password " + pin + "\nint NewPasswordRequired " +
         (change ? "1" : "0") + "\ndone 0\nend\n";
}

std::string key_request(const std::string& key) {
  return "get_information <constraints><keys><key id=\"" + key + "\"/></keys></constraints>\n";
}

std::string keys_in_vault(int count, const std::string& limit_ms = kWaitMs) {
  return "keys_in_vault " + std::to_string(count) + " " + limit_ms + "\n";
}

class SmartcardRoad : public DemoWorldTest {
 protected:
  const std::string& key(size_t i) const { return world_->setup().user().key_ids.at(i); }

  // The world, a card for the demo user with its CA trusted, and a smartcard token sealed to
  // the card with both keys assigned to it.
  void make_with_card(const std::string& answers, const std::string& card_options = "") {
    make(answers, kPassword);
    if (HasFatalFailure()) return;
    const std::string& id = world_->setup().user().id;
    std::string steps = "card_make demo " + card_options + "\ncard_trust demo\nadmin smartcard-token --user " + id +
                        " --certificate " + world_->root() + "/cards/demo.pem\n";
    for (const std::string& guid : world_->setup().user().key_ids)
      steps += "admin assign-key --user " + id + " --key-id " + guid + " --token smartcard\n";
    const HostRun made = host(steps);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  static HostRun road(const std::string& steps,
                      const std::vector<std::string>& settings = std::vector<std::string>()) {
    return host("start --system\nstart\n" + steps, settings);
  }
};

TEST_F(SmartcardRoad, TheCardAndItsPinLoadTheKeys) {
  make_with_card(with_card(kPin));
  const HostRun run = road("card_insert demo\n" + key_request(key(0)) + keys_in_vault(2) +
                           "dialogs\naudit\n");
  EXPECT_EQ(run.status, 0) << run.output;
  std::cout << run.output;
}

}  // namespace
