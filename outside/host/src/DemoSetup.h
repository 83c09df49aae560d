// The demo's world in a fresh root: the crypto module, the credential settings, policies,
// the platform settings of the demo user, the dialog answers, and the demo user provisioned
// on the management server with zph-admin.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zph::host {

struct DemoUser {
  std::string sid;
  std::string domain;
  std::string account;
  std::string id;                    // the directory id the server knows the user by
  std::vector<std::string> key_ids;  // braced GUIDs
  std::vector<std::string> key_names;
};

// The policy values the demo and the road's tests choose.
struct DemoPolicy {
  int lock_minutes = 1;
  int timeout_attempts = 0;     // password time-out after this many failures; 0: off
  int timeout_max_minutes = 1;  // the longest time-out
  int invalidate_attempts = 0;  // password invalidated after this many failures; 0: off
  // "sync_intervals" and the server retry waits, in minutes; 0: left to the built-in values.
  int sync_minutes = 0;
  // Pulling the card of an authenticated smartcard unloads its keys and logs the user off.
  bool enable_lock = true;
};

class DemoSetup {
 public:
  // tools: the folder holding zph-admin beside zph-host.
  DemoSetup(std::string tools, DemoUser user) : tools_(std::move(tools)), user_(std::move(user)) {}

  // The demo's own user, with two keys.
  static DemoUser demo_user();

  // Each answers false with message on failure; on success message says what was done.
  bool install_crypto_module(std::string& message);
  // PlaceholderPassword (seven digits) and InitialPassword (five) from fresh random digits.
  bool write_credential_settings(std::string& message);
  bool write_policies(const DemoPolicy& policy, std::string& message);
  // Identity of the demo user, the dialogs' front end and, when scripted, its answers file.
  bool write_platform_settings(bool terminal, const std::string& answers_file,
                               std::string& message);
  // A user with a password token and its keys; the password goes through a pipe.
  bool provision(const DemoUser& user, const std::string& password, std::string& message);
  // A simulated card "demo" for the demo user with this PIN, its CA in the root's stores,
  // and a smartcard token sealed to it with the user's keys.
  bool provision_card(const std::string& pin, std::string& message);

  const DemoUser& user() const { return user_; }

 private:
  std::string tools_;
  DemoUser user_;
};

}  // namespace zph::host
