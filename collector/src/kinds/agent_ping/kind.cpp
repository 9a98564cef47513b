#include "collector/src/kinds/agent_ping/kind.hpp"

#include "collector/src/kinds/agent_ping/args.hpp"

namespace va {

void register_agent_ping(SourceFactory& factory) {
  factory.set(SourceType::AgentPing, &AgentPingSource::from_args);
}

}  // namespace va
