// Internal: the shared state of one connection and its background work
// (record reader, writer, keep-alive). Every member is touched only on the
// connection's own strand, whatever executor its socket was made with.
// Records to send are appended to one byte buffer; the one writer of the
// connection swaps it with the buffer it last wrote, so both are reused and
// each batch leaves in a single write. At most one ACK and one PONG wait in
// that buffer: a later ACK updates the count of the one waiting, so a peer
// that sends without reading fills no queue of answers.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <asio/experimental/channel.hpp>

#include <deque>
#include <functional>

#include "transport/src/transport/byte_stream.hpp"
#include "transport/src/transport/connection.hpp"

namespace va::transport {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using TlsStream = asio::ssl::stream<ByteStream>;

  ConnectionCore(std::unique_ptr<TlsStream> tls, NodeId remote, std::string alpn, ConnectionLimits limits);
  ~ConnectionCore();

  // Starts the reader and keep-alive; called once after the handshake.
  void start();

  asio::any_io_executor executor() { return executor_; }
  // True when `ex`, the executor of a calling coroutine, is the connection's
  // strand: such a caller resumes on the strand after every wait, so it may
  // call the coroutines below directly. (Merely running inside the strand at
  // the moment is not enough: a coroutine of another executor resumes
  // elsewhere after its next wait.)
  bool is_own(const asio::any_io_executor& ex) const { return ex == executor_; }
  const NodeId& remote() const { return remote_; }
  const std::string& alpn() const { return alpn_; }

  // Coroutines below run on the strand.
  // Reads the span until it returns: the caller keeps it alive meanwhile.
  asio::awaitable<std::expected<void, TransportError>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<void, TransportError>> flush();
  asio::awaitable<std::expected<void, TransportError>> finish();
  std::uint64_t stream_written() const { return stream_written_; }
  std::uint64_t stream_acknowledged() const { return stream_acknowledged_; }
  asio::awaitable<std::expected<void, TransportError>> wait_acknowledged(std::uint64_t offset);
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read(
      std::size_t max);
  asio::awaitable<std::expected<void, TransportError>> open_stream(bool accept);
  asio::awaitable<void> close(std::uint64_t code, std::string reason);
  asio::awaitable<TransportError> wait_closed();

  // Called when the last handle goes (any thread).
  void release();
  void abort_for_test();

  // Invoked once on the strand when the connection has ended.
  std::function<void()> on_end;

 private:
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> keep_alive();
  // Ends the connection for a record that breaks the layer's rules.
  asio::awaitable<void> violation(const char* what);
  // Moves the bytes of the DATA record being read, up to `end`, into the
  // inbox, where they count as received.
  void deliver(std::size_t end);
  // After DATA bytes arrived or were read: ACK at once past a quarter
  // window, and soon in any case.
  void acknowledge_soon();
  void send_ack();
  // The count an ACK may carry now: what was received, but no more than the
  // receive window past what the application has read.
  std::uint64_t ack_value() const;
  // Applies the peer's ACK; false when it breaks the rules.
  bool take_ack(std::uint64_t count);
  asio::awaitable<void> shutdown_tls();
  asio::awaitable<void> wait_change();
  void notify();
  void wake_writer();
  bool sending() const { return writing_ || !pending_.empty(); }
  // Bytes queued or being written and not yet handed to TLS.
  std::size_t unsent() const { return pending_.size() + (batch_.size() - batch_sent_); }
  void enqueue(std::uint8_t type, const std::uint8_t* payload, std::size_t size);
  void fail(TransportError error);
  std::optional<std::vector<std::uint8_t>> take_inbox(std::size_t max);
  void took_inbox(std::size_t bytes);

  asio::any_io_executor executor_;
  std::unique_ptr<TlsStream> tls_;
  NodeId remote_;
  std::string alpn_;
  ConnectionLimits limits_;

  asio::steady_timer event_;
  std::size_t waiters_ = 0;  // coroutines sleeping on event_
  // Wakes the writer; one pending wake stands for any number.
  asio::experimental::channel<void(asio::error_code, bool)> writer_wake_;
  asio::steady_timer keep_alive_timer_;
  asio::steady_timer ack_timer_;
  bool ack_armed_ = false;

  // Receive side.
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::size_t inbox_offset_ = 0;
  std::size_t inbox_bytes_ = 0;  // arrived and not yet read
  bool reading_paused_ = false;  // the reader waits for the inbox to drain
  bool recv_fin_ = false;
  bool stream_started_ = false;  // the peer sent DATA or FIN
  bool stream_taken_ = false;    // open_bi/accept_bi handed the stream out
  // The DATA record being read: its payload, the bytes of it that arrived,
  // and those of them already moved to the inbox (a record on a slow link
  // arrives over seconds, and its bytes count as they come).
  std::vector<std::uint8_t> record_;
  std::size_t record_filled_ = 0;
  std::size_t record_delivered_ = 0;
  // DATA payload bytes received (moved to the inbox) on the connection, and
  // the count in our last ACK.
  std::uint64_t received_total_ = 0;
  std::uint64_t ack_sent_ = 0;
  bool arrived_since_ack_ = false;
  // Where the count of the ACK waiting in pending_ sits, if one waits.
  std::optional<std::size_t> ack_pos_;

  // Send side.
  std::vector<std::uint8_t> pending_;  // records not yet taken by the writer
  std::vector<std::uint8_t> batch_;    // the records being written
  std::size_t batch_sent_ = 0;         // of batch_, handed to TLS
  bool writing_ = false;
  // Running totals of record bytes queued and handed to TLS: a flush knows
  // whether its own bytes went out even when the peer's close arrives
  // while it waits.
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
  // Stream bytes given to write(), and of them those the peer's ACKs cover.
  std::uint64_t stream_written_ = 0;
  std::uint64_t stream_acknowledged_ = 0;
  bool pong_queued_ = false;  // a PONG waits in pending_
  bool sent_fin_ = false;
  bool closing_ = false;

  std::optional<TransportError> error_;
  bool ended_ = false;  // socket closed, background work finishing
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point last_rx_;
};

}  // namespace va::transport
