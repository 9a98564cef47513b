// A small server node for tests and the demo: it registers with a relay,
// accepts agent-protocol connections, answers Ping with Pong (same id),
// records every frame it receives (decoded when it is a packet), and sends
// packets on request. It also speaks the update protocol: every
// RequestUpdate is recorded and answered with NoUpdateAvailable, or, while an
// offer is pending, with UpdateStart (the file's SHA-256 and size) followed by
// the file's bytes. It runs on its own threads; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/src/wire/packet.hpp"
#include "transport/src/transport/endpoint.hpp"
#include "update/src/client/message.hpp"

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

// A build offered to the update client.
struct UpdateOffer {
  std::vector<std::uint8_t> file;
  // The announced digest and size; by default the file's SHA-256 and length.
  std::optional<std::vector<std::uint8_t>> hash;
  std::optional<std::uint64_t> size;
  // Ends the connection (without CLOSE) after this many file bytes.
  std::optional<std::size_t> cut_after;
  std::size_t frame_size = 1 << 20;
  // Sent as the answer instead of UpdateStart and the file (a raw payload).
  std::optional<std::vector<std::uint8_t>> raw_answer;
};

struct UpdateRequestSeen {
  std::size_t session = 0;  // 1 for the first update connection, and so on
  update::RequestUpdate request;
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

  // Answers the next `times` update requests with `offer`.
  void offer_update(UpdateOffer offer, std::size_t times = 1);
  std::vector<UpdateRequestSeen> update_requests() const;
  // Waits until at least `count` update requests have arrived.
  bool wait_for_update_requests(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t update_sessions() const;
  // Offers still pending.
  std::size_t pending_offers() const;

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

// The SHA-256 digest of `bytes`.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

// Writes one line to standard output and flushes it; safe from several
// threads, so the programs' announcements and records never interleave.
void print_line(const std::string& line);

}  // namespace va::testserver
