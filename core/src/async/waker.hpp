// The wake-up behind every wait of this module: a one-slot, thread-safe flag
// that a waiting coroutine sleeps on and any thread may set. Inputs (channels,
// one-shot replies, watch flags) keep the wakers of their current waiters and
// set them when something changes; the waiter then looks again. Spurious wakes
// are harmless by design: waiters always re-check their inputs.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "core/src/async/handback.hpp"

namespace va::async {

class Waker {
 public:
  explicit Waker(const asio::any_io_executor& ex) : gate_(gate_of(ex)), slot_(ex, 1) {}

  // Safe from any thread; a wake while one is already pending is absorbed.
  // The send posts the waiter's resumption into its context: it runs under
  // that context's gate, so that the context cannot be destroyed while the
  // send is still inside it (a wake after it shut down does nothing).
  void wake() {
    gate_->run_if_open([this] { slot_.try_send(asio::error_code{}, true); });
  }

  // (The flag travels as a bool: asio 1.22 cannot build a channel of a bare
  // error code.)
  // Sleeps until the next wake (or returns at once when one is pending).
  asio::awaitable<void> wait() { co_await slot_.async_receive(asio::use_awaitable); }

 private:
  std::shared_ptr<Gate> gate_;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// The wakers registered on one input; guarded by the input's own mutex.
class WakerList {
 public:
  void add(std::shared_ptr<Waker> waker) { wakers_.push_back(std::move(waker)); }
  void remove(const Waker* waker) {
    std::erase_if(wakers_, [waker](const auto& w) { return w.get() == waker; });
  }
  void wake_all() const {
    for (const auto& w : wakers_) w->wake();
  }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace va::async
