// A connection to one peer node: TLS 1.3 end to end (directly or spliced by a
// relay) carrying records of DATA, FIN, CLOSE, PING and PONG. It offers one
// bidirectional stream, close with an application code and reason, keep-alive
// (PING after the keep-alive interval without traffic from the peer) and an
// idle limit ("timed out": nothing arrived and the peer took none of the
// bytes queued for it, so a slow link that still carries them stays alive).
// A socket that ends without CLOSE is "connection lost". Releasing the last
// handle (Connection or stream half) without an explicit close sends CLOSE
// with code 0 and an empty reason.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/src/transport/error.hpp"
#include "transport/src/transport/node_id.hpp"

namespace va::transport {

struct ConnectionLimits {
  std::chrono::milliseconds handshake{30'000};
  // PING after this long without anything from the peer.
  std::chrono::milliseconds keep_alive{15'000};
  // "timed out" after this long in which nothing arrived and the peer took
  // none of the bytes queued for it.
  std::chrono::milliseconds idle{30'000};
  // How long a closing side waits for its CLOSE and close_notify to leave.
  std::chrono::milliseconds close_linger{2'000};
};

// Record types and limits of the layer inside TLS.
namespace record {
inline constexpr std::uint8_t data = 0, fin = 1, close = 2, ping = 3, pong = 4;
inline constexpr std::size_t max_data = 65'536;
inline constexpr std::size_t max_reason = 1'024;
}  // namespace record

class ConnectionCore;

// Keeps the connection open while any handle exists.
struct ConnectionHandle;

class SendStream {
 public:
  // Queues bytes on the stream; waits only while much is still unsent.
  asio::awaitable<std::expected<void, TransportError>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<void, TransportError>> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Waits until everything written so far has been handed to the socket.
  asio::awaitable<std::expected<void, TransportError>> flush();
  // Ends the stream (the peer reads end of stream after the bytes sent).
  asio::awaitable<std::expected<void, TransportError>> finish();

  // What the peer's own transport has taken in. Stream offsets count the
  // stream's bytes from 0. Call these two on the connection's strand.
  // The offset after the last byte given to write().
  std::uint64_t written() const;
  // Every stream byte before this offset reached the peer's transport (its
  // ACK records say so); bytes from here on may be lost with the connection.
  std::uint64_t acknowledged() const;
  // Waits until acknowledged() reaches `offset`, or the connection ends (its
  // error; bytes not acknowledged by then may not have arrived).
  asio::awaitable<std::expected<void, TransportError>> wait_acknowledged(std::uint64_t offset);

 private:
  friend class Connection;
  std::shared_ptr<ConnectionHandle> handle_;
};

class RecvStream {
 public:
  // Up to `max` bytes that have arrived, or std::nullopt at the end of the
  // stream, or the error that ended the connection. Cancel-safe: an
  // abandoned read takes nothing from the stream.
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read(
      std::size_t max = record::max_data);

 private:
  friend class Connection;
  std::shared_ptr<ConnectionHandle> handle_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnectionCore> core);

  // Opens the connection's one bidirectional stream; nothing is sent until
  // the first write or finish.
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> open_bi();
  // Waits until the peer has opened the stream (its first DATA or FIN).
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> accept_bi();
  // Sends CLOSE with `code` and `reason` (cut to 1,024 bytes), then ends TLS
  // and the socket. Later operations fail with "connection closed locally".
  asio::awaitable<void> close(std::uint64_t code, std::string reason);
  // Waits until the connection has ended and tells why.
  asio::awaitable<TransportError> closed();

  const NodeId& remote_node_id() const;
  const std::string& alpn() const;
  // The connection's own strand: a coroutine running there calls into the
  // connection and its stream halves without hopping threads.
  asio::any_io_executor executor() const;
  explicit operator bool() const { return handle_ != nullptr; }

  // Test aid: drops the TCP socket with a reset, sending nothing.
  void abort_for_test();

 private:
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> stream_pair(bool accept);

  std::shared_ptr<ConnectionHandle> handle_;
};

}  // namespace va::transport
