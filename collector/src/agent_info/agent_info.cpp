/*
 * Hands every caller the same process-wide AgentInfo holder.
 */
#include "collector/src/agent_info/agent_info.hpp"

namespace va {

std::shared_ptr<SharedAgentInfo> agent_info() {
  // A function-local static is built once, even under concurrent first calls.
  static const auto shared = std::make_shared<SharedAgentInfo>();
  return shared;
}

}  // namespace va
