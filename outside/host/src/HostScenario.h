// Steps the host runs in its one process, one per line ('#' starts a comment):
//   start [--system]          load and start the provider
//   notify <xml>              hand the provider a notification
//   get_information <xml>     hand the provider a key request
//   core <function> [name=value ...]
//                             call the core service's own objects as a client would
//   agent_guid_changed        arm the one-shot "agent identity changed" answer
//   audit                     print the last audit event received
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
  // 0 when every step passed, 1 otherwise.
  int run(std::istream& steps, std::ostream& out);

 private:
  // One step: its output, and false when it failed.
  bool step(const std::string& command, const std::string& argument, std::string& output);
  bool core_call(const std::string& argument, std::string& output);

  CoreOperations& operations_;
  ProviderSession provider_;
};

}  // namespace zph::host
