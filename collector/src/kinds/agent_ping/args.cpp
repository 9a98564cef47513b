/*
 * Reads AgentPing arguments: every source argument is ignored, giving an empty record.
 */
#include "collector/src/kinds/agent_ping/args.hpp"

namespace va {

std::expected<AgentPingArgs, FieldError> AgentPingArgs::from_args(Object /*source_args*/) {
  return AgentPingArgs{};
}

}  // namespace va
