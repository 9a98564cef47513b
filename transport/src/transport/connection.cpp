#include "transport/src/transport/connection.hpp"

#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>

#include "core/src/async/spawn_on.hpp"
#include "core/src/log/log.hpp"
#include "transport/src/transport/connection_core.hpp"
#include "transport/src/transport/spawn.hpp"

namespace va::transport {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A writer waits while more than this is queued, so a fast sender cannot
// buffer without bound.
constexpr std::size_t high_water = 1u << 20;
// Flow control. The ACKs never cover more than receive_window beyond what
// the application has read, so a peer that sends faster than the stream is
// read fills its send window and waits, while the reader goes on taking
// records (the peer's ACKs and PINGs among them) off the socket: two sides
// that each wait to write while the other's unread bytes pile up still hear
// each other's ACKs. So at most receive_window + send_window wait to be read.
// Only a peer that ignores the send window gets past this: the reader then
// stops taking records until the stream is read, and TCP holds it back
// instead of memory filling.
constexpr std::size_t inbox_limit = receive_window + send_window;
// The writer hands a batch to TLS in slices of at most this size.
constexpr std::size_t write_slice = 256u << 10;
constexpr std::string_view log_target = "transport";

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

struct ConnectionHandle {
  explicit ConnectionHandle(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  std::shared_ptr<ConnectionCore> core;
  ~ConnectionHandle() {
    if (core) core->release();
  }
};

ConnectionCore::ConnectionCore(std::unique_ptr<TlsStream> tls, NodeId remote, std::string alpn,
                               ConnectionLimits limits)
    : executor_(asio::make_strand(tls->get_executor())),
      tls_(std::move(tls)),
      remote_(remote),
      alpn_(std::move(alpn)),
      limits_(limits),
      event_(executor_),
      writer_wake_(executor_, 1),
      keep_alive_timer_(executor_),
      ack_timer_(executor_),
      last_rx_(std::chrono::steady_clock::now()) {
  event_.expires_at(std::chrono::steady_clock::time_point::max());
}

ConnectionCore::~ConnectionCore() = default;

void ConnectionCore::start() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, holding(self, reader()), asio::detached);
  asio::co_spawn(executor_, holding(self, keep_alive()), asio::detached);
  asio::co_spawn(executor_, holding(self, writer()), asio::detached);
}

void ConnectionCore::notify() {
  if (waiters_ > 0) event_.cancel();
}

asio::awaitable<void> ConnectionCore::wait_change() {
  ++waiters_;
  co_await event_.async_wait(use_tuple);
  --waiters_;
}

void ConnectionCore::wake_writer() {
  // A writer busy writing looks at the queue again when its write ends.
  if (!writing_) writer_wake_.try_send(asio::error_code{}, true);
}

void ConnectionCore::enqueue(std::uint8_t type, const std::uint8_t* payload, std::size_t size) {
  if (ended_) return;
  const std::uint8_t header[5] = {
      type, static_cast<std::uint8_t>((size >> 24) & 0xff), static_cast<std::uint8_t>((size >> 16) & 0xff),
      static_cast<std::uint8_t>((size >> 8) & 0xff), static_cast<std::uint8_t>(size & 0xff)};
  pending_.insert(pending_.end(), header, header + sizeof header);
  if (size) pending_.insert(pending_.end(), payload, payload + size);
  queued_total_ += sizeof header + size;
  wake_writer();
}

void ConnectionCore::fail(TransportError error) {
  if (!error_) error_ = std::move(error);
  tls_->next_layer().close();
  pending_.clear();
  ack_pos_.reset();
  if (!ended_) {
    ended_ = true;
    keep_alive_timer_.cancel();
    ack_timer_.cancel();
    writer_wake_.try_send(asio::error_code{}, true);
    if (on_end) on_end();
  }
  notify();
}

asio::awaitable<void> ConnectionCore::writer() {
  while (!ended_) {
    if (pending_.empty()) {
      co_await writer_wake_.async_receive(use_tuple);
      continue;
    }
    // Everything queued is taken at once; new records gather meanwhile in
    // the other buffer.
    std::swap(pending_, batch_);
    writing_ = true;
    pong_queued_ = false;  // a PONG in this batch is on its way
    ack_pos_.reset();      // and so is an ACK
    // Written in slices, so that a writer held back by the high-water mark
    // goes on as soon as the queue is low again, not only after a long batch.
    std::error_code ec;
    for (batch_sent_ = 0; batch_sent_ < batch_.size() && !ec;) {
      const std::size_t slice = std::min(write_slice, batch_.size() - batch_sent_);
      std::size_t n = 0;
      std::tie(ec, n) =
          co_await asio::async_write(*tls_, asio::buffer(batch_.data() + batch_sent_, slice), use_tuple);
      batch_sent_ += n;
      written_total_ += n;
      if (!ec && batch_sent_ < batch_.size()) notify();
    }
    writing_ = false;
    batch_.clear();
    batch_sent_ = 0;
    // A burst far above the usual amount gives its memory back.
    if (batch_.capacity() > 2 * high_water) batch_.shrink_to_fit();
    if (ec) {
      fail(timed_out_ ? TransportError::timed_out() : TransportError::lost());
      break;
    }
    notify();
  }
  writing_ = false;
  notify();
}

asio::awaitable<void> ConnectionCore::violation(const char* what) {
  log::warn(log_target, "closing connection: {}", what);
  if (!error_) error_ = TransportError::protocol(what);
  closing_ = true;
  std::string text = fmt::format("protocol violation: {}", what);
  std::string close_payload(8, '\0');
  close_payload[7] = 10;  // the transport's protocol-violation code
  close_payload += text;
  enqueue(record::close, reinterpret_cast<const std::uint8_t*>(close_payload.data()), close_payload.size());
  notify();
  co_await shutdown_tls();
}

void ConnectionCore::deliver(std::size_t end) {
  if (end <= record_delivered_) return;
  const std::size_t n = end - record_delivered_;
  if (record_delivered_ == 0 && end == record_.size()) {
    inbox_.push_back(std::move(record_));  // the usual case: a whole record at once
    record_ = {};
  } else {
    auto first = record_.begin() + static_cast<std::ptrdiff_t>(record_delivered_);
    inbox_.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
  }
  record_delivered_ = end;
  inbox_bytes_ += n;
  received_total_ += n;
  stream_started_ = true;
  notify();
}

std::uint64_t ConnectionCore::ack_value() const {
  return received_total_ - (inbox_bytes_ > receive_window ? inbox_bytes_ - receive_window : 0);
}

void ConnectionCore::send_ack() {
  if (ended_ || closing_) return;
  arrived_since_ack_ = false;
  ack_sent_ = ack_value();
  std::uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(ack_sent_ >> (56 - 8 * i));
  if (ack_pos_) {
    std::copy(count, count + 8, pending_.begin() + static_cast<std::ptrdiff_t>(*ack_pos_));
    return;
  }
  enqueue(record::ack, count, sizeof count);
  if (!ended_) ack_pos_ = pending_.size() - sizeof count;
}

void ConnectionCore::acknowledge_soon() {
  if (ack_value() - ack_sent_ >= send_window / 4) send_ack();
  if (ack_armed_ || ended_) return;
  ack_armed_ = true;
  ack_timer_.expires_after(ack_delay);
  // The handler runs on the strand (the timer's executor) and holds the
  // core, so it never outlives what it touches.
  ack_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    self->ack_armed_ = false;
    if (ec || self->ended_) return;
    // Bytes of a record still arriving count now, not when it is whole.
    self->deliver(self->record_filled_);
    // Also when the count stays (the application reads slowly): the peer
    // learns that its bytes still arrive, so it is not timed out.
    if (self->arrived_since_ack_ || self->ack_value() > self->ack_sent_) self->send_ack();
  });
}

bool ConnectionCore::take_ack(std::uint64_t count) {
  if (count > stream_written_ || count < stream_acknowledged_) return false;
  if (count > stream_acknowledged_) {
    stream_acknowledged_ = count;
    notify();
  }
  return true;
}

asio::awaitable<void> ConnectionCore::reader() {
  std::uint8_t header[5];
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (inbox_bytes_ > inbox_limit) {
      reading_paused_ = true;
      while (inbox_bytes_ > inbox_limit && !ended_) co_await wait_change();
      reading_paused_ = false;
      // Records waiting in the socket were not looked at: the quiet time
      // starts now.
      last_rx_ = std::chrono::steady_clock::now();
      if (ended_) co_return;
    }
    auto [ec, n] = co_await asio::async_read(*tls_, asio::buffer(header), use_tuple);
    if (!ec) {
      std::uint8_t type = header[0];
      std::uint32_t len = read_be32(header + 1);
      const char* violated = nullptr;
      switch (type) {
        case record::data:
          if (len == 0 || len > record::max_data) violated = "bad DATA record length";
          break;
        case record::fin:
        case record::ping:
        case record::pong:
          if (len != 0) violated = "non-empty control record";
          break;
        case record::close:
          if (len < 8 || len > 8 + record::max_reason) violated = "bad CLOSE record length";
          break;
        case record::ack:
          if (len != 8) violated = "bad ACK record length";
          break;
        default: violated = "unknown record type";
      }
      if (!violated && type == record::data && recv_fin_) violated = "DATA after end of stream";
      if (violated) {
        co_await violation(violated);
        co_return;
      }
      if (type == record::data) {
        // Read as it comes, so that the bytes of a record that takes long
        // to arrive count (and are acknowledged) before it is whole.
        record_.resize(len);
        record_filled_ = 0;
        record_delivered_ = 0;
        while (record_filled_ < len && !ec) {
          std::tie(ec, n) = co_await tls_->async_read_some(
              asio::buffer(record_.data() + record_filled_, len - record_filled_), use_tuple);
          record_filled_ += n;
          if (n) {
            last_rx_ = std::chrono::steady_clock::now();
            arrived_since_ack_ = true;
          }
          if (!ec && record_filled_ < len) acknowledge_soon();
        }
        if (ec) break;
        deliver(len);
        acknowledge_soon();
        continue;
      }
      payload.resize(len);
      if (len) std::tie(ec, n) = co_await asio::async_read(*tls_, asio::buffer(payload), use_tuple);
      if (!ec) {
        last_rx_ = std::chrono::steady_clock::now();
        switch (type) {
          case record::fin:
            stream_started_ = true;
            recv_fin_ = true;
            notify();
            break;
          case record::close: {
            std::uint64_t code = read_be64(payload.data());
            std::string reason(payload.begin() + 8, payload.end());
            if (!error_) error_ = TransportError::peer_closed(code, std::move(reason));
            closing_ = true;
            notify();
            co_await shutdown_tls();
            co_return;
          }
          case record::ping:
            // One answer waiting to leave stands for any number of PINGs, so
            // a peer that pings without reading fills no queue.
            if (!pong_queued_) {
              pong_queued_ = true;
              enqueue(record::pong, nullptr, 0);
            }
            break;
          case record::ack:
            if (!take_ack(read_be64(payload.data()))) {
              co_await violation("ACK outside the bytes sent");
              co_return;
            }
            break;
          default: break;
        }
        continue;
      }
    }
    break;
  }
  // The socket ended or failed without CLOSE. Bytes of a record cut short
  // are stream bytes the peer sent like any other: the reader gets them
  // before the error.
  deliver(record_filled_);
  fail(timed_out_ ? TransportError::timed_out() : TransportError::lost());
}

asio::awaitable<void> ConnectionCore::shutdown_tls() {
  // Let queued records (our CLOSE among them) leave, within the linger time.
  // What the timer's handler shares with this coroutine lives in its own
  // block: a timer that has fired may run its handler after the coroutine
  // has ended (cancel() cannot recall it then), and must find nothing freed.
  struct Linger {
    bool expired = false;
    bool done = false;
  };
  auto linger = std::make_shared<Linger>();
  asio::steady_timer deadline(executor_);
  deadline.expires_after(limits_.close_linger);
  deadline.async_wait([self = shared_from_this(), linger](std::error_code ec) {
    if (ec || linger->done) return;
    linger->expired = true;
    self->tls_->next_layer().close();
    self->notify();
  });
  while (sending() && !linger->expired && !ended_) co_await wait_change();
  if (!linger->expired && !ended_) {
    // Send close_notify without waiting for the peer's.
    SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await tls_->async_shutdown(use_tuple);
  }
  linger->done = true;
  deadline.cancel();
  fail(TransportError::locally_closed());  // keeps the first error recorded
}

// Alive while anything arrives: records whole or in part, the peer's ACKs
// and PONGs among them. A sender on a slow link hears the ACKs of its bytes
// as they reach the peer, though its PING waits behind them; a stalled link,
// or a peer whose process hangs (its system may still take and acknowledge
// bytes at the TCP level), sends nothing and is found dead within the idle
// limit of the last thing that arrived.
asio::awaitable<void> ConnectionCore::keep_alive() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> pinged_for;  // the quiet time our last PING was for
  Clock::time_point pinged_at;                  // and when it was queued
  bool looked_again = false;
  while (!ended_) {
    auto now = Clock::now();
    if (reading_paused_) {
      // Unread records wait in the socket, so the peer is alive; it still
      // hears from us at every interval, as it would while idle, and so
      // stays alive too while its send window is full.
      last_rx_ = now;
      enqueue(record::ping, nullptr, 0);
      keep_alive_timer_.expires_at(now + limits_.keep_alive);
      co_await keep_alive_timer_.async_wait(use_tuple);
      continue;
    }
    // last_rx_ moves without waking this loop: each wake looks again.
    auto ping_at = last_rx_ + limits_.keep_alive;
    if (now >= ping_at && pinged_for != last_rx_) {
      enqueue(record::ping, nullptr, 0);
      pinged_for = last_rx_;
      pinged_at = now;
    }
    // A PING that left late (this side did not run in time: a busy machine,
    // long work on the strand) gives the peer its whole time to answer, so
    // our own delay is not taken for the peer's silence.
    auto idle_at = last_rx_ + limits_.idle;
    if (pinged_for == last_rx_) idle_at = std::max(idle_at, pinged_at + (limits_.idle - limits_.keep_alive));
    if (now >= idle_at) {
      // What already arrived is read before the peer is called silent: the
      // reader's completions waiting on the strand go first.
      if (!looked_again) {
        looked_again = true;
        co_await asio::post(executor_, asio::use_awaitable);
        continue;
      }
      timed_out_ = true;
      fail(TransportError::timed_out());
      co_return;
    }
    looked_again = false;
    auto wake = idle_at;
    if (pinged_for != last_rx_) wake = std::min(wake, ping_at);
    keep_alive_timer_.expires_at(wake);
    co_await keep_alive_timer_.async_wait(use_tuple);
  }
}

asio::awaitable<std::expected<void, TransportError>> ConnectionCore::write(
    std::span<const std::uint8_t> bytes) {
  if (error_) co_return std::unexpected(*error_);
  if (sent_fin_) co_return std::unexpected(TransportError::protocol("write after finish"));
  // Past the high-water mark the next record waits for the writer, so the
  // queue stays bounded however large one write is: queueing a large write
  // whole would grow both buffers to its size, and memory that large is
  // mapped afresh (page by page) each time. Past the send window it waits
  // for the peer's ACK.
  for (std::size_t pos = 0; pos < bytes.size(); pos += record::max_data) {
    const std::size_t n = std::min(record::max_data, bytes.size() - pos);
    while ((unsent() > high_water || stream_written_ + n - stream_acknowledged_ > send_window) && !error_)
      co_await wait_change();
    if (error_) co_return std::unexpected(*error_);
    enqueue(record::data, bytes.data() + pos, n);
    stream_written_ += n;
  }
  while (unsent() > high_water && !error_) co_await wait_change();
  if (error_) co_return std::unexpected(*error_);
  co_return std::expected<void, TransportError>{};
}

// Done once every record queued before the call has been handed to TLS. A
// close that arrives meanwhile does not undo bytes already written: reporting
// them as failed would make the caller send them a second time. So the wait
// ends on the byte count, or when the writer has stopped short of it.
asio::awaitable<std::expected<void, TransportError>> ConnectionCore::flush() {
  const std::uint64_t target = queued_total_;
  while (written_total_ < target && !(ended_ && !writing_)) {
    co_await wait_change();
  }
  if (written_total_ >= target) co_return std::expected<void, TransportError>{};
  co_return std::unexpected(error_ ? *error_ : TransportError::lost());
}

// Bytes acknowledged before the connection ended stay acknowledged: the
// wait succeeds for them even after a close or a loss.
asio::awaitable<std::expected<void, TransportError>> ConnectionCore::wait_acknowledged(std::uint64_t offset) {
  while (stream_acknowledged_ < offset && !error_) co_await wait_change();
  if (stream_acknowledged_ >= offset) co_return std::expected<void, TransportError>{};
  co_return std::unexpected(*error_);
}

asio::awaitable<std::expected<void, TransportError>> ConnectionCore::finish() {
  if (error_) co_return std::unexpected(*error_);
  if (!sent_fin_) {
    sent_fin_ = true;
    enqueue(record::fin, nullptr, 0);
  }
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> ConnectionCore::read(
    std::size_t max) {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>;
  if (max == 0) max = 1;
  for (;;) {
    if (auto bytes = take_inbox(max)) co_return Result(std::move(*bytes));
    if (recv_fin_) co_return Result(std::nullopt);
    if (error_) co_return std::unexpected(*error_);
    co_await wait_change();
  }
}

// Kept out of the coroutine: it only moves bytes and never waits.
std::optional<std::vector<std::uint8_t>> ConnectionCore::take_inbox(std::size_t max) {
  if (inbox_.empty()) return std::nullopt;
  std::vector<std::uint8_t>& front = inbox_.front();
  std::size_t available = front.size() - inbox_offset_;
  if (inbox_offset_ == 0 && available <= max) {
    std::vector<std::uint8_t> out = std::move(front);
    inbox_.pop_front();
    took_inbox(out.size());
    return out;
  }
  std::size_t take = std::min(max, available);
  auto first = front.begin() + static_cast<std::ptrdiff_t>(inbox_offset_);
  std::vector<std::uint8_t> out(first, first + static_cast<std::ptrdiff_t>(take));
  inbox_offset_ += take;
  if (inbox_offset_ == front.size()) {
    inbox_.pop_front();
    inbox_offset_ = 0;
  }
  took_inbox(take);
  return out;
}

void ConnectionCore::took_inbox(std::size_t bytes) {
  inbox_bytes_ -= bytes;
  if (reading_paused_ && inbox_bytes_ <= inbox_limit) notify();
  // Reading makes room: the peer hears of it as of new bytes.
  if (ack_value() > ack_sent_) acknowledge_soon();
}

asio::awaitable<std::expected<void, TransportError>> ConnectionCore::open_stream(bool accept) {
  if (stream_taken_)
    co_return std::unexpected(TransportError::protocol("the connection's stream is already open"));
  if (accept) {
    while (!stream_started_ && !error_) co_await wait_change();
    if (!stream_started_) co_return std::unexpected(*error_);
  } else if (error_) {
    co_return std::unexpected(*error_);
  }
  stream_taken_ = true;
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<void> ConnectionCore::close(std::uint64_t code, std::string reason) {
  if (error_ || closing_) co_return;
  // The peer learns what arrived before the end (an ACK due soon would not
  // leave after our CLOSE), so it need not send those bytes again.
  if (ack_value() > ack_sent_) send_ack();
  closing_ = true;
  error_ = TransportError::locally_closed();
  notify();
  reason = cut_utf8(std::move(reason), record::max_reason);
  std::string payload(8, '\0');
  for (int i = 0; i < 8; ++i)
    payload[static_cast<std::size_t>(i)] = static_cast<char>((code >> (56 - 8 * i)) & 0xff);
  payload += reason;
  enqueue(record::close, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  co_await shutdown_tls();
}

asio::awaitable<TransportError> ConnectionCore::wait_closed() {
  while (!ended_) co_await wait_change();
  co_return *error_;
}

void ConnectionCore::release() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, holding(self, close(0, "")), asio::detached);
}

void ConnectionCore::abort_for_test() {
  auto self = shared_from_this();
  asio::dispatch(executor_, [self] {
    std::error_code ignored;
    self->tls_->next_layer().lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    self->fail(TransportError::lost());
  });
}

// Public handles: a caller already on the connection's strand calls in
// directly; any other hops onto the strand for the call.

Connection::Connection(std::shared_ptr<ConnectionCore> core)
    : handle_(std::make_shared<ConnectionHandle>(std::move(core))) {}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> Connection::stream_pair(
    bool accept) {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  std::expected<void, TransportError> r;
  if (core->is_own(caller)) {
    r = co_await core->open_stream(accept);
  } else {
    r = co_await async::spawn_on(core->executor(), core->open_stream(accept));
  }
  if (!r) co_return std::unexpected(r.error());
  SendStream send;
  RecvStream recv;
  send.handle_ = handle_;
  recv.handle_ = handle_;
  co_return std::pair{std::move(send), std::move(recv)};
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> Connection::open_bi() {
  return stream_pair(false);
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, TransportError>> Connection::accept_bi() {
  return stream_pair(true);
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) {
    co_await core->close(code, std::move(reason));
  } else {
    co_await async::spawn_on(core->executor(), core->close(code, std::move(reason)));
  }
}

asio::awaitable<TransportError> Connection::closed() {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->wait_closed();
  co_return co_await async::spawn_on(core->executor(), core->wait_closed());
}

asio::any_io_executor Connection::executor() const {
  return handle_->core->executor();
}
const NodeId& Connection::remote_node_id() const {
  return handle_->core->remote();
}
const std::string& Connection::alpn() const {
  return handle_->core->alpn();
}
void Connection::abort_for_test() {
  handle_->core->abort_for_test();
}

namespace {
// The hop onto the strand owns a copy of the bytes: the caller's buffer need
// not outlive a caller that is torn down while the hop is under way.
asio::awaitable<std::expected<void, TransportError>> write_copy(std::shared_ptr<ConnectionCore> core,
                                                                std::vector<std::uint8_t> bytes) {
  co_return co_await core->write(std::span<const std::uint8_t>(bytes));
}
}  // namespace

asio::awaitable<std::expected<void, TransportError>> SendStream::write(std::span<const std::uint8_t> bytes) {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->write(bytes);
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  co_return co_await async::spawn_on(core->executor(), write_copy(core, std::move(copy)));
}

asio::awaitable<std::expected<void, TransportError>> SendStream::flush() {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->flush();
  co_return co_await async::spawn_on(core->executor(), core->flush());
}

std::uint64_t SendStream::written() const {
  return handle_->core->stream_written();
}

std::uint64_t SendStream::acknowledged() const {
  return handle_->core->stream_acknowledged();
}

asio::awaitable<std::expected<void, TransportError>> SendStream::wait_acknowledged(std::uint64_t offset) {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->wait_acknowledged(offset);
  co_return co_await async::spawn_on(core->executor(), core->wait_acknowledged(offset));
}

asio::awaitable<std::expected<void, TransportError>> SendStream::finish() {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->finish();
  co_return co_await async::spawn_on(core->executor(), core->finish());
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> RecvStream::read(
    std::size_t max) {
  auto core = handle_->core;
  const auto caller = co_await asio::this_coro::executor;
  if (core->is_own(caller)) co_return co_await core->read(max);
  co_return co_await async::spawn_on(core->executor(), core->read(max));
}

}  // namespace va::transport
