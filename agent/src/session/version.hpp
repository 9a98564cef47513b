// The agent's version and the application protocol of its sessions.
#pragma once

#include <string_view>

#include "agent/src/server_address/server_address.hpp"

namespace va::session {

inline constexpr std::string_view AGENT_VERSION = "1.0.28";
using agent::AGENT_ALPN;

// Log targets of the client side and of the agent run.
inline constexpr std::string_view kClientTarget = "agent::client";
inline constexpr std::string_view kServiceTarget = "agent::service";

}  // namespace va::session
