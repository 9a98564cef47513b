// A watch flag: one current value, any number of senders and receivers.
// A receiver reports a change when the value has been written since the
// version it last saw, and reports closure only once every sender is gone and
// no unseen write is left. `ShutdownSignal` is the boolean flag that a service
// stop (or an interrupt) sets to true; nothing ever writes false.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"

namespace va::async {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  uint64_t version = 0;
  std::size_t senders = 0;
  WakerList wakers;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { attach(); }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wakers.wake_all();
  }

  // Replaces the value and marks it changed for every receiver.
  void send(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wakers.wake_all();
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver : public WakerHooks<WatchReceiver<T>> {
 public:
  // true: the value was written since last seen; false: every sender is gone.
  using select_result = bool;

  // The current value.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a write not yet seen (true) or for closure (false).
  asio::awaitable<bool> changed() {
    if (auto ready = poll()) co_return *ready;
    auto result = co_await select(*this);
    co_return std::get<0>(result);
  }

  std::optional<bool> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->senders == 0) return false;
    return std::nullopt;
  }

 private:
  friend class WakerHooks<WatchReceiver>;
  detail::WatchState<T>& waker_state() { return *state_; }
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

// The agent's shutdown flag, false at creation. Copy `sender` for a second
// sending side and `receiver` for further watchers.
struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;

  static ShutdownSignal create() {
    auto [tx, rx] = watch(false);
    return ShutdownSignal{std::move(tx), std::move(rx)};
  }
};

}  // namespace va::async
