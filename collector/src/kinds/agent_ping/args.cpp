#include "collector/src/kinds/agent_ping/args.hpp"

#include "core/src/async/runtime.hpp"

namespace va {

std::expected<SourceRecordPtr, FieldError> AgentPingSource::from_args(Object /*source_args*/) {
  return std::make_shared<const AgentPingSource>();
}

SourceRecordPtr AgentPingSource::render(const VarScope&) const {
  return std::make_shared<const AgentPingSource>();
}

std::expected<void, SourceError> AgentPingSource::run(const VarScope&, MessageEmitter emitter) const {
  // Only a server answers agent pings; the agent reports that from a task,
  // as every kind with a task does.
  auto report = [](MessageEmitter emitter) -> asio::awaitable<void> {
    emitter.error("Not in a server context");
    co_return;
  };
  if (auto ex = async::current_executor()) {
    async::spawn(*ex, report(std::move(emitter)));
  } else {
    emitter.error("Not in a server context");
  }
  return {};
}

}  // namespace va
