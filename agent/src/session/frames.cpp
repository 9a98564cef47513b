/*
 * Implements the framed halves of a stream declared in frames.hpp. A reader task (read_frames)
 * decodes the receive stream and parks one frame at a time in the shared InboxState slot, waking
 * the session's select wakers. FrameInbox::poll empties the slot and wakes the reader so it can
 * fill it again; the inbox's destructor marks the state closed, which makes the reader stop.
 * AckWatch spawns one task per wait, which settles a oneshot when the stream's acknowledgement
 * reaches an offset. FramedWriter gathers header-prefixed frames in one buffer, then writes and
 * flushes them together, and always empties the buffer afterwards.
 */
#include "agent/src/session/frames.hpp"

#include <asio/this_coro.hpp>

#include "core/src/async/runtime.hpp"

#include "protocol/src/wire/frame.hpp"

namespace va::session {

FrameInbox::FrameInbox() : state_(std::make_shared<detail::InboxState>()) {}

// A moved-from inbox holds no state, because the defaulted move leaves the shared_ptr null, so
// there is nothing to close.
FrameInbox::~FrameInbox() {
  if (!state_) return;
  std::shared_ptr<async::Waker> producer;
  {
    std::lock_guard lock(state_->mutex);
    // Once closed, deliver returns false and the reader stops at its next check; the pending frame
    // is dropped, since nobody will take it.
    state_->closed = true;
    state_->item.reset();
    producer = state_->producer;
  }
  // The reader is woken outside the lock, so that it can take the mutex when it resumes.
  if (producer) producer->wake();
}

std::optional<FrameRead> FrameInbox::poll() {
  std::shared_ptr<async::Waker> producer;
  std::optional<FrameRead> out;
  {
    std::lock_guard lock(state_->mutex);
    // An empty slot is not ready; the select sleeps on the consumer wakers registered through
    // add_waker.
    if (!state_->item) return std::nullopt;
    out = std::move(state_->item);
    state_->item.reset();
    producer = state_->producer;
  }
  // Frees a reader parked in deliver so it can put its next frame into the now-empty slot.
  if (producer) producer->wake();
  return out;
}

void FrameInbox::add_waker(std::shared_ptr<async::Waker> waker) {
  std::lock_guard lock(state_->mutex);
  state_->consumers.add(std::move(waker));
}

void FrameInbox::remove_waker(const async::Waker* waker) {
  std::lock_guard lock(state_->mutex);
  state_->consumers.remove(waker);
}

namespace {

// The task keeps the state alive on its own: the inbox may go first.
asio::awaitable<void> read_frames(std::shared_ptr<detail::InboxState> state, transport::RecvStream recv) {
  // Registered as the producer so that poll and the inbox's destructor can resume this task while
  // it waits for the slot.
  auto waker = std::make_shared<async::Waker>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    state->producer = waker;
  }
  // Puts one item in the slot once it is free; false when the session is gone.
  auto deliver = [&](FrameRead item) -> asio::awaitable<bool> {
    // Retries under the lock after each wake: a closed inbox ends delivery, and a free slot takes
    // the item and wakes the consumers.
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return false;
        if (!state->item) {
          state->item = std::move(item);
          state->consumers.wake_all();
          co_return true;
        }
      }
      co_await waker->wait();
    }
  };

  wire::FrameDecoder decoder;
  for (;;) {
    // An error is delivered as text and ends the reader; a frame is delivered; an empty result
    // means the decoder needs more bytes.
    auto next = decoder.next();
    if (!next) {
      co_await deliver(std::unexpected(next.error().message()));
      break;
    }
    if (*next) {
      if (!co_await deliver(FrameRead(std::move(*next)))) break;
      continue;
    }
    {
      std::lock_guard lock(state->mutex);
      // A dropped inbox stops the reader before it starts another read; a read already pending
      // must still return first.
      if (state->closed) break;
    }
    auto chunk = co_await recv.read();
    if (!chunk) {
      co_await deliver(std::unexpected(chunk.error().display()));
      break;
    }
    // At a clean end of the stream, bytes the decoder still holds become an error; otherwise
    // nullopt marks the clean end.
    if (!*chunk) {
      if (auto err = decoder.finish()) {
        co_await deliver(std::unexpected(err.message()));
      } else {
        co_await deliver(FrameRead(std::nullopt));
      }
      break;
    }
    decoder.feed(std::span<const uint8_t>(**chunk));
  }
  // Cleared under the lock after the last delivery, so that nothing wakes a finished task.
  std::lock_guard lock(state->mutex);
  state->finished = true;
  state->producer.reset();
}

}  // namespace

void FrameInbox::start_reader(const asio::any_io_executor& ex, transport::RecvStream recv) {
  // The task gets its own shared_ptr to the state, so it keeps running safely if the inbox is
  // destroyed first.
  async::spawn(ex, read_frames(state_, std::move(recv)));
}

namespace {

// Holds its own handle of the stream; it ends when the acknowledgement comes
// or the connection ends, which every end of a session brings about.
asio::awaitable<void> wait_for_ack(transport::SendStream stream, std::uint64_t offset,
                                   async::OneShotSender<bool> done) {
  auto acked = co_await stream.wait_acknowledged(offset);
  (void)std::move(done).send(acked.has_value());
}

}  // namespace

void AckWatch::watch(const asio::any_io_executor& ex, const transport::SendStream& stream,
                     std::uint64_t offset) {
  // At most one wait runs at a time; after a wait ends with false, no new wait is started.
  if (rx_ || ended_) return;
  auto [tx, rx] = async::oneshot<bool>();
  rx_.emplace(std::move(rx));
  async::spawn(ex, wait_for_ack(stream, offset, std::move(tx)));
}

std::optional<bool> AckWatch::poll() {
  if (!rx_) return std::nullopt;
  auto got = rx_->poll();
  if (!got) return std::nullopt;
  rx_.reset();
  // An empty result counts as not acknowledged; ended_ then stays set, so later watch() calls do
  // nothing.
  const bool acknowledged = got->value_or(false);
  ended_ = !acknowledged;
  return acknowledged;
}

asio::awaitable<client::ClientResult> FramedWriter::write_frame(std::span<const uint8_t> payload) {
  if (auto added = add_frame(payload); !added) co_return added;
  co_return co_await send_frames();
}

client::ClientResult FramedWriter::add_frame(std::span<const uint8_t> payload) {
  // An oversized payload makes the header fail before anything is appended, so the frames gathered
  // earlier stay intact.
  auto header = wire::frame_header(payload.size());
  if (!header) return std::unexpected(client::ClientError::io(header.error()));
  buffer_.insert(buffer_.end(), header->begin(), header->end());
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  return client::ClientResult();
}

asio::awaitable<client::ClientResult> FramedWriter::send_frames() {
  // The guard's destructor runs on every co_return, so the buffer is empty after success or
  // failure. Its capacity is kept unless it exceeds 1 MiB (1u << 20 = 1048576 bytes).
  struct Clear {
    std::vector<uint8_t>& buffer;
    ~Clear() {
      buffer.clear();
      // A rare large packet does not pin its memory for the session's life.
      if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
    }
  } clear{buffer_};
  if (buffer_.empty()) co_return client::ClientResult();
  auto written = co_await send_.write(std::span<const uint8_t>(buffer_));
  if (!written) co_return std::unexpected(client::ClientError::io(written.error().display()));
  // The flush follows the write so that the gathered bytes leave now rather than whenever the
  // transport chooses.
  auto flushed = co_await send_.flush();
  if (!flushed) co_return std::unexpected(client::ClientError::io(flushed.error().display()));
  co_return client::ClientResult();
}

}  // namespace va::session
