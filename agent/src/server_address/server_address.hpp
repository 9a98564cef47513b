// How the agent reaches its server: the application protocol of the agent's
// connections and the relay it dials. Shared by the monitoring session and
// the `test-connect` subcommand, with the resolver for the relay's name. (The
// server's node id parser is node_id.hpp.)
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace va::agent {

inline constexpr std::string_view AGENT_ALPN = "varnel/agent/0";

// The relay URL built in (CMake -DRELAY_URL=...), or VARAGENT_RELAY_URL when
// that is set; parsed by the caller at every use.
std::string relay_url_text();

// The addresses of the relay's host name through the shared resolver
// (net/src/dns), as the transport endpoint is given them to dial; the error
// is the resolver's text.
asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_relay_host(
    std::string host);

}  // namespace va::agent
