#include "AgentIdentityFlag.h"

#include "platform/settings.h"

namespace zph::host {

AgentIdentityFlag::AgentIdentityFlag() {
  armed_.store(platform::setting_or("agent_guid_changed", "0") == "1");
}

}  // namespace zph::host
