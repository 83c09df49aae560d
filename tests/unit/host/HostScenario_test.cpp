#include "HostScenario.h"

#include <gtest/gtest.h>

#include <sstream>

#include "CoreServiceRegistration.h"
#include "platform/settings.h"
#include "unit/platform_system/fresh_root.h"

namespace {

class NoChannel final : public zph::host::DcForwarder {
 public:
  int32_t dc_request(const std::u16string&, const std::string&, int64_t, const std::u16string&,
                     const std::u16string&) override {
    return 0;
  }
  int32_t get_dc_response(int64_t, std::string& answer) override {
    answer = "ab";
    return 0;
  }
};

class Scenario : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_GE(CoInitialize(nullptr), 0);
  }
  void TearDown() override {
    CoUninitialize();
    FreshRoot::TearDown();
  }
  int run(const std::string& steps, std::string& output) {
    zph::host::CoreServiceRegistration registration(operations_);
    zph::host::HostScenario scenario(operations_);
    std::istringstream in(steps);
    std::ostringstream out;
    const int status = scenario.run(in, out);
    output = out.str();
    return status;
  }
  NoChannel channel_;
  zph::host::CoreOperations operations_{channel_};
};

TEST_F(Scenario, CoreStepsAndExpectations) {
  std::string output;
  EXPECT_EQ(run("# comment\n"
                "core get_random_number\nexpect 32 raw bytes\n"
                "core generate_asym_keypair\nexpect a key pair\n"
                "agent_guid_changed\ncore core_has_agent_GUID_changed\nexpect <value>true\n"
                "core get_dc_response serial_number=4\nexpect <value>YWI=</value>\n"
                "core send_zq_event event=1 domain=D\naudit\nexpect event=1\tdomain=D\n",
                output),
            0)
      << output;
  EXPECT_EQ(output.find("PRIVATE"), std::string::npos);
}

TEST_F(Scenario, FailuresFailTheRunUnlessExpected) {
  std::string output;
  EXPECT_EQ(run("expect nothing ran\n", output), 1);
  EXPECT_EQ(run("notify <x/>\n", output), 1);
  EXPECT_NE(output.find("no provider is started"), std::string::npos);
  EXPECT_EQ(run("notify <x/>\nexpect no provider is started\n", output), 0) << output;
  EXPECT_EQ(run("bogus\nexpect unknown step\n", output), 0);
  EXPECT_EQ(run("core get_random_number\nexpect 31 raw bytes\n", output), 1);
}

TEST_F(Scenario, AdminAndVaultStepsRefuseWhatTheyCannotRun) {
  struct Case {
    const char* steps;
    const char* said;
  };
  const Case cases[] = {
      {"admin\n", "give zph-admin's command"},
      {"admin no-such-command | Secret-Input-42\n",
       "admin no-such-command: FAILED (exit 2): usage"},
      {"keys_in_vault 0 10 +not-a-guid\n", "a condition is +GUID or -GUID: +not-a-guid"},
      {"keys_in_vault 0 10 {3C1F7A52-8E4B-4D6A-9B27-5E0C1D2F3A41}\n", "a condition is"},
      // No dialog runs in this process: a wait for one ends at its limit.
      {"dialogs ShowToaster 50\n", "dialogs: FAILED: after 50 ms no ShowToaster call: none"},
      {"dialogs ShowToaster\n", "give a dialog operation and a time limit"},
      {"dialogs ShowToaster 50 more\n", "give a dialog operation and a time limit"},
      {"dialogs ShowToaster -1\n", "give a dialog operation and a time limit"},
      {"dialogs ShowToaster 50 2\n", "after 50 ms fewer than 2 ShowToaster calls: none"},
      {"dialogs ShowToaster 50 0\n", "give a dialog operation and a time limit"},
      {"dialogs ShowToaster 50 2 3\n", "give a dialog operation and a time limit"},
      // Card steps that never reach pcscd.
      {"card_make\n", "card_make: give a name"},
      {"card_make ../up\n", "card_make: give a name"},
      {"card_make demo tries=0\n", "card_make: give a name"},
      {"card_make demo pin=Secret-Input-42 colour=red\n", "card_make: give a name"},
      {"card_trust a/b\n", "card_trust: give the name"},
      {"card_insert\n", "card_insert: give a card's name"},
      {"card_insert demo 2\n", "card_insert: give a card's name"},
      {"card_insert never-made\n", "card_insert: FAILED:"},
      {"card_remove 7\n", "card_remove: give a slot"},
      {"card_remove 1\n", "card_remove: FAILED: slot 1 holds no card"},
      {"release\n", "release: give the event's name"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(run(c.steps, output), 1) << c.steps;
    EXPECT_NE(output.find(c.said), std::string::npos) << c.steps << output;
    // What goes to zph-admin's standard input may be a password.
    EXPECT_EQ(output.find("Secret-Input-42"), std::string::npos) << output;
  }
}

TEST_F(Scenario, StartReportsWhyTheProviderCannotBeCreated) {
  zph::platform::set_setting("provider_library", root_ + "/missing.so");
  std::string output;
  EXPECT_EQ(run("start\nexpect cannot load\n", output), 0) << output;
  zph::platform::clear_setting("provider_library");
}

}  // namespace
