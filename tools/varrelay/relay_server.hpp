// The relay: splices byte streams between a dialler and a registered
// listener, so the end-to-end TLS session between two nodes runs through it
// and it sees only ciphertext. Protocol (lines of at most 512 bytes):
//   relay -> any:       VARRELAY/1 <nonce>
//   dialler:            CONNECT <node-id-hex>      -> OK (then spliced) | ERR <text>
//   listener:           LISTEN <node-id-hex> <sig> -> OK | ERR bad signature
//   relay -> listener:  INCOMING <token>; PING/PONG either way
//   listener, new conn: ACCEPT <token>             -> OK (then spliced)
// The server runs on one io_context driven by one thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace va::relay {

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // PEM files; when both are set the relay speaks TLS (an https relay URL).
  std::string tls_cert_file;
  std::string tls_key_file;
  std::chrono::milliseconds listener_wait{10'000};
  std::chrono::milliseconds control_idle{45'000};
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds first_line{10'000};
  std::size_t max_pending_per_node = 64;
};

struct RelayStats {
  std::size_t registered = 0;
  std::size_t splices = 0;
  std::size_t pending = 0;
};

class RelayServer {
 public:
  static std::expected<std::shared_ptr<RelayServer>, std::string> start(asio::io_context& io,
                                                                        RelayOptions options);
  virtual ~RelayServer() = default;

  virtual asio::ip::tcp::endpoint local_endpoint() const = 0;
  // "http://127.0.0.1:PORT" or "https://...".
  virtual std::string url() const = 0;
  // Stops accepting and closes every connection (thread-safe).
  virtual void stop() = 0;
  // Test aid: resets every spliced socket pair without a clean end (thread-safe).
  virtual void reset_splices() = 0;
  virtual RelayStats stats() const = 0;
};

}  // namespace va::relay
