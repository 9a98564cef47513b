// The AgentPing kind's run: only a server answers agent pings, so the run
// reports "Not in a server context" from its task.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/agent_ping/args.hpp"
#include "collector/src/source/source.hpp"

namespace va {

std::expected<void, SourceError> run_agent_ping(AgentPingArgs args, const VarScope& scope,
                                                MessageEmitter emitter);

}  // namespace va
