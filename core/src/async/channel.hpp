// An unbounded multi-producer channel. Senders are cheap to copy and never
// wait; the one receiver takes items in the order each sender put them in.
// The channel reports its length from either end. It is closed for sending
// when the receiver is dropped or closes it; the receiver sees the end once
// every sender is gone (or it closed the channel) and the queue is empty.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"

namespace va::async {

// A send that found the channel closed; the item comes back to the caller.
template <typename T>
struct SendError {
  T value;
  std::string display() const { return "sending on a closed channel"; }
};

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;  // the receiver is gone or closed the channel
  WakerList wakers;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item; never waits. Fails, handing the item back, when the
  // channel is closed.
  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(SendError<T>{std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->wakers.wake_all();
    return {};
  }

  // Items queued and not yet taken.
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend class Receiver<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wakers.wake_all();
    // The state itself is released by the shared pointer.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver : public WakerHooks<Receiver<T>> {
 public:
  // Result of a wait: the next item, or nullopt once the channel has ended.
  using select_result = std::optional<T>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next item; nullopt once every sender is gone (or the
  // channel was closed) and nothing is left.
  asio::awaitable<std::optional<T>> recv() {
    if (auto ready = poll()) co_return std::move(*ready);
    auto result = co_await select(*this);
    co_return std::move(std::get<0>(result));
  }

  enum class TryRecvError { Empty, Closed };
  std::expected<T, TryRecvError> try_recv() {
    auto ready = poll();
    if (!ready) return std::unexpected(TryRecvError::Empty);
    if (!*ready) return std::unexpected(TryRecvError::Closed);
    return std::move(**ready);
  }

  // Refuses further sends; items already queued can still be taken.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Select protocol (see select.hpp).
  std::optional<select_result> poll() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      select_result item(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return item;
    }
    if (state_->senders == 0 || state_->closed) return std::optional<select_result>(std::in_place);
    return std::nullopt;
  }

 private:
  friend class WakerHooks<Receiver>;
  detail::ChannelState<T>& waker_state() { return *state_; }
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
    }
    // Items are destroyed outside the lock: they may hold senders of this
    // very channel.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace va::async
