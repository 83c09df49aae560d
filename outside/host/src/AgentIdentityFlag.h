// Whether the management agent's identity has changed: a one-shot setting. Once armed it is
// reported changed to the next question only, then unchanged again.
#pragma once

#include <atomic>

namespace zph::host {

class AgentIdentityFlag {
 public:
  // Armed when the platform setting "agent_guid_changed" is "1".
  AgentIdentityFlag();
  void arm() { armed_.store(true); }
  // True once per arming.
  bool take() { return armed_.exchange(false); }

 private:
  std::atomic<bool> armed_{false};
};

}  // namespace zph::host
