// A connection to one peer node: TLS 1.3 end to end (directly or spliced by a
// relay) carrying records of DATA, FIN, CLOSE, PING, PONG and ACK. It offers
// one bidirectional stream, close with an application code and reason,
// keep-alive (PING after the keep-alive interval without anything from the
// peer) and an idle limit. A socket that ends without CLOSE is "connection
// lost". Releasing the last handle (Connection or stream half) without an
// explicit close sends CLOSE with code 0 and an empty reason.
//
// Acknowledgement and flow control, end to end (a relay splices and sees
// none of it): a side that receives DATA answers with ACK, the count of DATA
// payload bytes it has taken in on the connection so far. It counts bytes as
// they come in, also those of a record not yet whole, and sends ACK within
// `ack_delay` of their arrival and at once when a quarter of `send_window`
// arrived since its last one. A sender keeps at most `send_window` bytes of
// DATA payload sent and not yet acknowledged; past it, write() waits, and
// what waits is still the caller's. So what a broken connection may have
// lost is known to the sender: the bytes from acknowledged() to written().
// An ACK covers at most `receive_window` past what the application has
// read: a slow reader holds its peer back through the peer's send
// window, while its own side goes on reading records, so ACKs and PINGs
// still pass both ways (an ACK whose count stays the same still tells the
// sender that its bytes arrive).
//
// Liveness: a connection is "timed out" after the idle limit in which nothing
// arrived from the peer (DATA, ACK, PONG, any record). A slow link whose
// bytes reach the peer's transport is alive, as the peer acknowledges them as
// they come; a stalled link, or a peer whose process hangs while its system
// still takes bytes (and acknowledges them at the TCP level), is found dead
// within the idle limit of the last thing that arrived. The TCP
// acknowledgements of the nearest hop say nothing of the peer and are not
// looked at.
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
  // "timed out" after this long in which nothing arrived from the peer (its
  // ACKs and PONGs included).
  std::chrono::milliseconds idle{30'000};
  // How long a closing side waits for its CLOSE and close_notify to leave.
  std::chrono::milliseconds close_linger{2'000};
};

// Record types and limits of the layer inside TLS. Every record is
// [type u8][payload length u32 big-endian][payload]:
//   DATA  (0) stream bytes, 1 to max_data of them
//   FIN   (1) empty: the sender writes no more stream bytes
//   CLOSE (2) application code u64 big-endian, then a UTF-8 reason of at most
//             max_reason bytes
//   PING  (3) empty; answered with PONG
//   PONG  (4) empty
//   ACK   (5) u64 big-endian: the count of DATA payload bytes the sender of
//             the ACK has received on the connection so far (never more than
//             the peer sent, never less than an earlier ACK)
// Any other type, or a length its type does not allow, closes the connection
// as a protocol violation.
namespace record {
inline constexpr std::uint8_t data = 0, fin = 1, close = 2, ping = 3, pong = 4, ack = 5;
inline constexpr std::size_t max_data = 65'536;
inline constexpr std::size_t max_reason = 1'024;
}  // namespace record

// The send window: DATA payload bytes a sender may have sent and not yet
// acknowledged. One MiB keeps a link of about 80 Mbit/s busy at 100 ms of
// round trip (some 14 Mbit/s at a satellite's 600 ms), more than an agent's
// events need, while a broken connection leaves at most this much for the
// caller to send again: a second's worth at 1 MB/s, minutes of it on a
// trickling link (3 kB/s), where the socket buffers alone held more before
// there was a window; a smaller one would cap the fast, distant links.
inline constexpr std::size_t send_window = 1u << 20;
// A receiver's ACKs cover at most this many bytes past what its application
// has read: a slow reader holds the sender back (through its send window)
// while both sides go on reading records.
inline constexpr std::size_t receive_window = 1u << 20;
// A receiver acknowledges within this delay of a byte's arrival (as QUIC's
// default maximum ACK delay), and at once when a quarter of the send window
// arrived since its last ACK, so a sender at full speed never waits on a
// delayed ACK.
inline constexpr std::chrono::milliseconds ack_delay{25};

class ConnectionCore;

// Keeps the connection open while any handle exists.
struct ConnectionHandle;

class SendStream {
 public:
  // Queues bytes on the stream; waits while the send window is full (the
  // peer has not acknowledged enough) or much is still unsent. On an error,
  // written() tells how many of the bytes were queued before it.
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
