// zph-host demo [--answers FILE] [--scenario FILE] [--keep-root] [--smartcard]: the main road
// end to end in a fresh root; --scenario runs that file's steps instead of the built-in road.
// --smartcard (the caller holds the readers of pcscd) adds a logon with a simulated card, its
// removal and a PIN change; without it the story says why that part is skipped.
// Sets the world up (crypto module, settings, policies, zph-vaultd, zph-serverd, the demo
// user), then drives a system and a user instance of the provider: logon, a key request,
// the password, the keys in the vault, a screen lock past the locked-access time, the keys
// gone, logon again, logoff. Every step is printed; the first failure ends the run with a
// non-zero status, and the daemons it started are ended by their process ids.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CoreOperations.h"

namespace zph::host {

class DemoCommand {
 public:
  explicit DemoCommand(CoreOperations& operations) : operations_(operations) {}
  // 0 when the whole road passed, 1 when a step failed, 2 for bad arguments.
  int run(const std::vector<std::string>& arguments, std::ostream& out);

  // The provider steps the demo runs once the world is set up: a request for key_id of a
  // user with key_count keys, and a time limit on each wait for the vault.
  static std::string scenario(const std::string& key_id, size_t key_count, int limit_ms);

 private:
  CoreOperations& operations_;
};

}  // namespace zph::host
