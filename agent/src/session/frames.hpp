// The session's framed halves of a stream: length-delimited frames (4-byte
// big-endian length, at most 8 MiB) written one at a time and flushed, and
// read by a small reader task that hands whole frames to the session one at
// a time through a one-slot inbox. The inbox is an input of the session's
// select; the reader holds at most one frame the session has not taken yet,
// so a slow session slows the reading down instead of queueing without bound.
// What was written is kept until the peer's transport acknowledges it
// (UnackedPackets, AckWatch), so that a broken connection loses nothing the
// session cannot send again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/src/client/client_error.hpp"
#include "agent/src/client/event_cache.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"
#include "protocol/src/wire/packet.hpp"
#include "transport/src/transport/connection.hpp"

namespace va::session {

// What the reading side yields: a frame's payload, nullopt at a clean end of
// the stream, or the read error's text ("frame size too big", "bytes
// remaining on stream", or the transport's own).
using FrameRead = std::expected<std::optional<std::vector<uint8_t>>, std::string>;

namespace detail {
struct InboxState {
  std::mutex mutex;
  std::optional<FrameRead> item;
  bool finished = false;  // the reader delivered its last item
  bool closed = false;    // the session is gone
  async::WakerList consumers;
  std::shared_ptr<async::Waker> producer;
};
}  // namespace detail

// The session's end of the one-slot inbox (a select input).
class FrameInbox {
 public:
  using select_result = FrameRead;

  FrameInbox();
  FrameInbox(FrameInbox&&) noexcept = default;
  FrameInbox& operator=(FrameInbox&&) noexcept = default;
  ~FrameInbox();

  std::optional<FrameRead> poll();
  void add_waker(std::shared_ptr<async::Waker> waker);
  void remove_waker(const async::Waker* waker);
  std::optional<async::Deadline> wake_deadline() const { return std::nullopt; }

  // Starts the reading task on `ex`: it reads the stream, splits it into
  // frames and delivers them one by one; it ends after delivering the end or
  // an error, or when the inbox is dropped (once its current read returns).
  void start_reader(const asio::any_io_executor& ex, transport::RecvStream recv);

 private:
  std::shared_ptr<detail::InboxState> state_;
};

// Hands out the packets' bytes as frames. Frames may be gathered and then
// written and flushed together, so that a burst of packets costs one write.
// It is the stream's only writer, and is used on the connection's strand.
class FramedWriter {
 public:
  explicit FramedWriter(transport::SendStream send) : send_(std::move(send)) {}
  // The stream offset just past the frames gathered so far: once they are
  // sent, the peer has the last of them when its acknowledgement reaches
  // this offset. Valid between sends (a send in progress moves it).
  std::uint64_t offset() const { return send_.written() + buffer_.size(); }
  // The stream offset up to which the peer's transport acknowledged the bytes.
  std::uint64_t acknowledged() const { return send_.acknowledged(); }
  const transport::SendStream& stream() const { return send_; }
  // One frame, written and flushed; Io "frame size too big" above 8 MiB
  // (nothing is written), or Io with the transport's text when writing or
  // flushing fails.
  asio::awaitable<client::ClientResult> write_frame(std::span<const uint8_t> payload);
  // Adds one frame to those gathered; Io "frame size too big" above 8 MiB
  // (the frame is left out, those gathered before stay).
  client::ClientResult add_frame(std::span<const uint8_t> payload);
  // Writes and flushes every gathered frame (Io with the transport's text on
  // failure); afterwards none is gathered, whatever the outcome.
  asio::awaitable<client::ClientResult> send_frames();
  // Bytes gathered and not yet sent.
  std::size_t gathered() const { return buffer_.size(); }

 private:
  transport::SendStream send_;
  std::vector<uint8_t> buffer_;  // kept between batches for its capacity
};

// The packets written to the stream that the peer has not acknowledged yet,
// oldest first, each with the stream offset just past its frame. A packet
// is let go once the peer's acknowledgement covers its last byte; those
// still held when the connection fails may not have arrived, and go to the
// event cache. An event held here keeps what it holds of the room for
// waiting events until it is let go, and its hold in the stop's ledger
// (stop_bound.hpp): every packet kept comes with a hold its keeper took,
// which goes with it when it is acknowledged, cleared or taken out.
class UnackedPackets {
 public:
  UnackedPackets() = default;
  UnackedPackets(const UnackedPackets&) = delete;
  UnackedPackets& operator=(const UnackedPackets&) = delete;
  ~UnackedPackets() { clear(); }

  // `packet` comes with its hold (stop_holds), which it keeps here.
  void keep(std::uint64_t end, wire::Packet packet) { packets_.push_back({end, std::move(packet)}); }
  // Lets go of every packet that ends at or before `acknowledged`: the
  // server has them.
  void release(std::uint64_t acknowledged) {
    std::size_t n = 0;
    for (; !packets_.empty() && packets_.front().end <= acknowledged; ++n) packets_.pop_front();
    if (n) stop_released(n);
  }
  bool empty() const { return packets_.empty(); }
  std::size_t size() const { return packets_.size(); }
  // The offset the oldest packet waits for (the list is not empty).
  std::uint64_t first_end() const { return packets_.front().end; }
  // The oldest packet, with its hold: the caller lets go of it.
  wire::Packet take_first() {
    wire::Packet packet = std::move(packets_.front().packet);
    packets_.pop_front();
    return packet;
  }
  // Lets go of every packet (and of its hold): kept elsewhere, or lost
  // without a count. See drop_held for those a record counts.
  void clear() {
    if (!packets_.empty()) stop_released(packets_.size());
    packets_.clear();
  }
  // Drops every packet, whose holds the caller lets go with the records
  // that count them (stop_settle); how many.
  std::size_t drop_held() {
    const std::size_t n = packets_.size();
    packets_.clear();
    return n;
  }

 private:
  struct Entry {
    std::uint64_t end;
    wire::Packet packet;
  };
  std::deque<Entry> packets_;
};

// A select input that becomes ready (once) when the peer's acknowledgement
// reaches the offset given to watch(), or when the connection ends: the
// session then lets go of what was acknowledged, without waiting for its
// next turn of other work. Idle (never ready) while no wait runs.
class AckWatch {
 public:
  using select_result = bool;  // false: the connection ended first

  // Starts a wait on `ex` unless one is running or the connection has ended
  // (nothing more will be acknowledged; the session learns of the end from
  // its reads).
  void watch(const asio::any_io_executor& ex, const transport::SendStream& stream, std::uint64_t offset);

  std::optional<bool> poll();
  void add_waker(std::shared_ptr<async::Waker> waker) {
    if (rx_) rx_->add_waker(std::move(waker));
  }
  void remove_waker(const async::Waker* waker) {
    if (rx_) rx_->remove_waker(waker);
  }
  std::optional<async::Deadline> wake_deadline() const { return std::nullopt; }

 private:
  std::optional<async::OneShotReceiver<bool>> rx_;
  bool ended_ = false;
};

// Wraps a select input so that it can be switched off: a disabled input is
// never ready and registers no waker.
template <typename S>
class Switchable {
 public:
  using select_result = typename S::select_result;
  explicit Switchable(S& inner) : inner_(inner) {}
  void disable() { enabled_ = false; }
  bool enabled() const { return enabled_; }
  std::optional<select_result> poll() { return enabled_ ? inner_.poll() : std::nullopt; }
  void add_waker(std::shared_ptr<async::Waker> w) {
    if (enabled_) inner_.add_waker(std::move(w));
  }
  void remove_waker(const async::Waker* w) { inner_.remove_waker(w); }
  std::optional<async::Deadline> wake_deadline() const {
    return enabled_ ? inner_.wake_deadline() : std::nullopt;
  }

 private:
  S& inner_;
  bool enabled_ = true;
};

}  // namespace va::session
