// The scenario steps that look at the shared vault (zph-vaultd) rather than the provider:
//   vault                         list the keys it holds
//   keys_in_vault <n> <ms> [+GUID|-GUID ...]
//                                 wait at most ms until it holds exactly n keys, among
//                                 them each +GUID and none of the -GUIDs; the provider
//                                 works on its own threads, so this polls
//   locked_access <ms>            the time the vault keeps a locked user's keys
//   seed_key <guid> <owner-sid>   a key already in the vault, as an earlier load left it
//                                 (random secret)
// The last two use the vault's test controls: zph-vaultd started with --test-controls.
#pragma once

#include <string>

namespace zph::host {

class VaultSteps {
 public:
  // True when command is one of these steps; passed tells whether it succeeded.
  static bool handles(const std::string& command);
  static bool run(const std::string& command, const std::string& argument, std::string& output);

 private:
  static bool list(std::string& output);
  static bool wait_for_count(const std::string& argument, std::string& output);
  static bool locked_access(const std::string& argument, std::string& output);
  static bool seed_key(const std::string& argument, std::string& output);
};

}  // namespace zph::host
