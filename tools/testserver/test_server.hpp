// A small server node for tests and the demo: it registers with a relay,
// accepts agent-protocol connections, answers Ping with Pong (same id),
// records every frame it receives (decoded when it is a packet), and sends
// packets on request. It runs on its own threads; every method is
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/wire/packet.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::testserver {

// How the server answers the first frame of a session.
enum class ReplyMode {
  Pong,            // Ping -> Pong with the same id; other packets only recorded
  Silent,          // record, answer nothing
  EndStream,       // end the stream at once (no reply)
  OversizedFrame,  // announce a frame longer than the 8 MiB limit
  Fixed,           // answer the first frame with `fixed_reply` as one frame
};

struct Options {
  std::string relay_url;
  std::optional<transport::SecretKey> key;  // default: a fresh key
  ReplyMode reply = ReplyMode::Pong;
  std::vector<std::uint8_t> fixed_reply;
  // Packets sent on every new session once the agent has opened its stream.
  std::vector<wire::Packet> on_session;
  transport::ConnectionLimits limits;
};

struct Received {
  std::size_t session = 0;  // 1 for the first connection, and so on
  std::vector<std::uint8_t> frame;
  std::optional<wire::Packet> packet;  // when the frame decodes
};

class TestServer {
 public:
  // Starts and waits until the relay has accepted the registration.
  static std::expected<std::unique_ptr<TestServer>, std::string> start(Options options);
  ~TestServer();

  const transport::NodeId& node_id() const;
  const std::string& relay_url() const;

  std::vector<Received> received() const;
  // Waits until `done(received)` holds or the time is up; gives the last
  // check. `done` runs under the server's lock: it must not call back.
  bool wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                  std::chrono::milliseconds limit) const;
  // Sessions accepted so far, and the end of each (empty while open).
  std::size_t sessions() const;
  std::vector<std::string> session_ends() const;
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until session `number` (1-based) has ended; gives how it ended.
  std::optional<std::string> wait_session_end(std::size_t number, std::chrono::milliseconds limit) const;

  // Sends to the newest open session; false when there is none or it fails.
  bool send(const wire::Packet& packet);
  bool send_frame(std::vector<std::uint8_t> payload);
  // Closes the newest open session's connection with `code` and `reason`.
  bool close_session(std::uint64_t code, std::string reason);

  void stop();

  // Called for every frame as it arrives (from the server's threads).
  void on_receive(std::function<void(const Received&)> callback);

 private:
  struct Impl;
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A received frame as the programs print it: the packet's debug form, or
// its size when it did not decode.
std::string describe(const Received& received);

// Writes one line to standard output and flushes it; safe from several
// threads, so the programs' announcements and records never interleave.
void print_line(const std::string& line);

}  // namespace va::testserver
