/*
 * Runs the AgentPing kind: each run spawns a task that only reports the error "Not in a server
 * context" through its emitter and ends, while the run itself returns success.
 */
#include "collector/src/kinds/agent_ping/run.hpp"

#include "net/src/probe/probe.hpp"

namespace va {

namespace {

asio::awaitable<void> agent_ping_task(MessageEmitter emitter) {
  emitter.error("Not in a server context");
  co_return;
}

}  // namespace

std::expected<void, SourceError> run_agent_ping(AgentPingArgs, const VarScope&, MessageEmitter emitter) {
  net::probe::spawn_task(agent_ping_task(std::move(emitter)));
  return {};
}

}  // namespace va
