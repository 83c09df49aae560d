// Steps the host runs in its one process, one per line ('#' starts a comment):
//   start [--system]          load and start the provider: a user instance, or the system
//                             instance (one of each at most)
//   notify <xml>              hand the provider a notification (the user instance when one
//                             is started, else the system instance)
//   get_information <xml>     hand the provider a key request (likewise)
//   vault, keys_in_vault <n> <ms>, locked_access <ms>
//                             look at and set up the shared vault (VaultSteps.h)
//   mark <name>, await_mark <name> <ms>, server_answer never, server_answers_pending <n> <ms>
//                             hand over between hosts that run at once, and hold the
//                             server's answers (HandoverSteps.h)
//   core <function> [name=value ...]
//                             call the core service's own objects as a client would
//   card_make, card_trust, card_insert, card_remove
//                             simulated cards in the virtual readers of pcscd (CardSteps.h)
//   admin <args ...> [| <input>]
//                             change the management server with zph-admin (AdminStep.h)
//   agent_guid_changed        arm the one-shot "agent identity changed" answer
//   audit                     print the last audit event received
//   dialogs [<operation> <ms> [<n>]]
//                             the dialog calls that reached the dialog library in this
//                             process, by operation (errors and the lock-out in full);
//                             given an operation, first waits until n calls of it (one
//                             unless given) came
//   wait <ms>                 sleep
//   expect <text>             the previous step's output must contain the text; a failed
//                             step followed by a matching expect counts as expected
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "CoreOperations.h"
#include "ProviderSession.h"

namespace zph::host {

class HostScenario {
 public:
  explicit HostScenario(CoreOperations& operations) : operations_(operations) {}
  // The "dialogs" step's line.
  static bool dialog_calls(std::string& output);

  // 0 when every step passed, 1 otherwise. With walk_through (the demo), each step is
  // printed before its output and the first unexpected failure ends the run.
  int run(std::istream& steps, std::ostream& out, bool walk_through = false);

 private:
  // One step: its output, and false when it failed.
  bool step(const std::string& command, const std::string& argument, std::string& output);
  bool core_call(const std::string& argument, std::string& output);
  bool wait_for_dialogs(const std::string& argument, std::string& output);

  ProviderSession& target() { return user_.started() ? user_ : system_; }

  CoreOperations& operations_;
  // Declared in this order so the user instance ends first.
  ProviderSession system_;
  ProviderSession user_;
};

}  // namespace zph::host
