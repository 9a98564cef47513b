/*
 * Registers the AgentPing kind, pairing its empty argument record with run_agent_ping under
 * SourceType::AgentPing.
 */
#include "collector/src/kinds/agent_ping/kind.hpp"

#include "collector/src/kinds/agent_ping/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_agent_ping(SourceFactory& factory) {
  factory.set(SourceType::AgentPing, wire_kind<AgentPingArgs>(&run_agent_ping));
}

}  // namespace va
