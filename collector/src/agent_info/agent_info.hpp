// The identity of this agent as scripts see it: written once per run by the
// session's client connect loop, read by the script runtime; empty before
// that.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace va {

struct AgentInfo {
  std::string uuid;
  std::string version;
  bool operator==(const AgentInfo&) const = default;
};

// One process-wide optional AgentInfo behind a lock.
struct SharedAgentInfo {
  std::mutex mutex;
  std::optional<AgentInfo> value;

  std::optional<AgentInfo> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(AgentInfo info) {
    std::lock_guard lock(mutex);
    value = std::move(info);
  }
};

// A shared reference to the process-wide value, created empty on first use.
std::shared_ptr<SharedAgentInfo> agent_info();

}  // namespace va
