// A first-come-first-served lock for one connection's stream, for the
// coroutines of the script thread: an operation holds it for its whole use of
// the stream, so two operations never mix their bytes. Waiters are served in
// the order they arrived; a waiter abandoned with its job leaves the queue,
// and a lock handed to a waiter that is gone passes on to the next one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <system_error>

namespace va::script::net_binding {

class StreamLock {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };

 public:
  // Held while alive; releasing hands the lock to the next waiter.
  class Guard {
   public:
    explicit Guard(StreamLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    StreamLock* lock_;
  };

  // The lock stays alive while any guard or waiter refers to it: its owner
  // keeps it in the same shared object as the stream.
  asio::awaitable<Guard> acquire() {
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    // Leaves the queue when this wait is abandoned; a grant that came too
    // late is passed on.
    struct Leave {
      StreamLock* lock;
      std::shared_ptr<Waiter> waiter;
      bool taken = false;
      ~Leave() {
        if (taken) return;
        if (waiter->granted) {
          lock->release();
        } else {
          std::erase(lock->waiters_, waiter);
        }
      }
    } leave{this, waiter};
    std::error_code ec;
    while (!waiter->granted) {
      co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto state = co_await asio::this_coro::cancellation_state;
      if (!waiter->granted && state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
      }
    }
    leave.taken = true;
    co_return Guard(this);
  }

 private:
  void release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace va::script::net_binding
