// One-shot replies: a sender that delivers at most one value and a receiver
// that waits for it. Dropping the sender unanswered closes the reply; a send
// after the receiver is gone hands the value back.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"

namespace va::async {

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WakerList wakers;
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; fails, handing it back, when the receiver is gone.
  // The sender is spent either way.
  std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->wakers.wake_all();
    return {};
  }

  // Whether the receiver is gone (an answer would be dropped).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wakers.wake_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver : public WakerHooks<OneShotReceiver<T>> {
 public:
  // The value, or nullopt when the sender was dropped without sending.
  using select_result = std::optional<T>;

  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  asio::awaitable<std::optional<T>> recv() {
    if (auto ready = poll()) co_return std::move(*ready);
    auto result = co_await select(*this);
    co_return std::move(std::get<0>(result));
  }

  std::optional<select_result> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      select_result v(std::move(*state_->value));
      state_->value.reset();
      state_->taken = true;
      return v;
    }
    if (!state_->sender_alive || state_->taken) return std::optional<select_result>(std::in_place);
    return std::nullopt;
  }

 private:
  friend class WakerHooks<OneShotReceiver>;
  detail::OneShotState<T>& waker_state() { return *state_; }
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace va::async
