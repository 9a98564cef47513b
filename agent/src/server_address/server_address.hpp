// How the agent reaches its server: the application protocol of the agent's
// connections and the relay it dials. Shared by the monitoring session and
// the `test-connect` subcommand. (The server's node id parser is node_id.hpp.)
#pragma once

#include <string>
#include <string_view>

namespace va::agent {

inline constexpr std::string_view AGENT_ALPN = "varnel/agent/0";

// The relay URL built in (CMake -DRELAY_URL=...), or VARAGENT_RELAY_URL when
// that is set; parsed by the caller at every use.
std::string relay_url_text();

}  // namespace va::agent
