// The registration of the AgentPing kind.
#pragma once

namespace va {

class SourceFactory;

void register_agent_ping(SourceFactory& factory);

}  // namespace va
