// The connection test: dial a server node with the agent protocol, send one
// Ping and show the first frame that comes back. `test_connect` is the
// one-shot check; `test_connection_command` is the body of the
// `test-connect` subcommand (bind, print, parse, test, report).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "agent/src/client/client_error.hpp"
#include "agent/src/server_address/server_address.hpp"
#include "transport/src/transport/endpoint.hpp"
#include "transport/src/transport/relay_url.hpp"

namespace va::agent {

using client::ClientError;

// Where the test writes its lines; tests capture them, the program writes to
// standard output and standard error.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Console standard();
};

// A frame's bytes as a byte string: b"..." with \0 \t \n \r \" \\ escapes,
// printable ASCII as is and \xNN for every other byte.
std::string byte_string(std::span<const std::uint8_t> bytes);

// Connects to `node` with the agent protocol, sends Ping with id 1 and prints
// "Connected to node ...", "Ping sent" and the "Received packet: ..." line.
// A reply's content, or none, does not change the result.
asio::awaitable<std::expected<void, ClientError>> test_connect(transport::Endpoint endpoint,
                                                               transport::NodeId node,
                                                               const Console& console);

// The `test-connect` subcommand; returns the process exit status: 0 when the
// test succeeded, 1 when it failed ("Failed to connect to node ..." on
// standard error), 101 after a fatal-failure report (relay URL, bind, or a
// NODE_ID that is not a node id).
int test_connection_command(std::string_view node_id_text);
int test_connection_command(std::string_view node_id_text, const Console& console,
                            const std::function<void(std::string_view)>& fatal);

}  // namespace va::agent
