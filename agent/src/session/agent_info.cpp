/*
 * Hands every caller the same process-wide SharedAgentInfo, made on first call.
 */
#include "agent/src/session/agent_info.hpp"

namespace va::session {

std::shared_ptr<SharedAgentInfo> agent_info() {
  static const auto shared = std::make_shared<SharedAgentInfo>();
  return shared;
}

}  // namespace va::session
