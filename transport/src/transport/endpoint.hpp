// An endpoint: this node's identity (a fresh Ed25519 key per bind unless one
// is given), its relay, and the protocols it accepts. It dials nodes by id
// through the relay and, when it accepts any protocol, registers with the
// relay as a listener and hands out incoming connections. Closing it closes
// every connection (CLOSE with code 0 and an empty reason) and stops all of
// its background work.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/src/transport/connection.hpp"
#include "transport/src/transport/error.hpp"
#include "transport/src/transport/node_id.hpp"
#include "transport/src/transport/relay_url.hpp"

namespace va::transport {

// Turns a relay's host name into the addresses to try, in order; the error
// is the resolver's text. The transport has no resolver of its own: its
// caller brings one (the agent's is the shared resolver of net/src/dns).
using ResolveHost = std::function<asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>>(
    std::string host)>;

// The error of a relay named by host name when no resolver was given.
inline constexpr std::string_view kNoResolver = "no resolver for host names";

struct EndpointConfig {
  // The relay through which nodes are dialled and listeners registered; only
  // the first entry is used.
  std::vector<RelayUrl> relays;
  // Application protocols accepted from diallers; empty for a dial-only
  // endpoint, which then never registers with the relay.
  std::vector<std::string> alpns;
  // A fixed identity (test servers); by default a fresh key is drawn.
  std::optional<SecretKey> secret_key;
  ConnectionLimits limits;
  // Extra certificate authorities (a PEM file) trusted for https relays, on
  // top of the system roots.
  std::string relay_ca_file;
  std::chrono::milliseconds relay_ping_interval{15'000};
  std::chrono::milliseconds relay_idle{45'000};
  std::chrono::milliseconds relay_retry{1'000};
  // Longest wait for one relay answer while dialling or registering.
  std::chrono::milliseconds relay_answer{30'000};
  // For relays named by host name; a literal address needs none.
  ResolveHost resolve;
};

class EndpointCore;

class Endpoint {
 public:
  Endpoint() = default;

  // Builds the endpoint on `executor` (an io_context's executor; work is
  // spread over strands of it). A listening endpoint starts registering with
  // its relay at once.
  static std::expected<Endpoint, TransportError> bind(asio::any_io_executor executor, EndpointConfig config);

  const NodeId& node_id() const;

  // Dials `node` through the relay, offering `alpn`. The whole set-up is
  // bounded by the handshake limit (30 s by default).
  asio::awaitable<std::expected<Connection, TransportError>> connect(NodeId node, std::string alpn);
  // The next incoming connection of a listening endpoint.
  asio::awaitable<std::expected<Connection, TransportError>> accept();
  // Waits until the relay has accepted this endpoint's registration, or
  // fails with the relay's refusal or after `limit`.
  asio::awaitable<std::expected<void, TransportError>> wait_registered(std::chrono::milliseconds limit);
  asio::awaitable<void> close();

  // Without a relay: dial a peer at a known address, or run the listening
  // side of the handshake on an accepted socket.
  asio::awaitable<std::expected<Connection, TransportError>> connect_direct(asio::ip::tcp::endpoint address,
                                                                            NodeId node, std::string alpn);
  asio::awaitable<std::expected<Connection, TransportError>> accept_direct(asio::ip::tcp::socket socket);

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// The relay's signed registration text for a greeting nonce.
std::string listen_challenge(std::string_view nonce);

}  // namespace va::transport
