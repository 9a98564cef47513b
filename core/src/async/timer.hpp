// One-shot time inputs: `Alarm` fires once at a given instant and can take
// part in a select beside other inputs (a deadline for a wait on a peer);
// `sleep_for` simply waits.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"

namespace va::async {

class Alarm {
 public:
  // The instant the alarm was due.
  using select_result = Deadline;

  explicit Alarm(Deadline at) : at_(at) {}
  static Alarm after(Clock::duration d) { return Alarm(Clock::now() + d); }

  bool fired() const { return fired_; }
  // Sets a new instant and re-arms the alarm.
  void reset(Deadline at) {
    at_ = at;
    fired_ = false;
  }

  asio::awaitable<Deadline> wait() {
    if (auto ready = poll()) co_return *ready;
    auto result = co_await select(*this);
    co_return std::get<0>(result);
  }

  // Ready once, when the instant has come; never again until reset.
  std::optional<Deadline> poll() {
    if (fired_ || Clock::now() < at_) return std::nullopt;
    fired_ = true;
    return at_;
  }
  void add_waker(const std::shared_ptr<Waker>&) {}
  void remove_waker(const Waker*) {}
  std::optional<Deadline> wake_deadline() const {
    if (fired_) return std::nullopt;
    return at_;
  }

 private:
  Deadline at_;
  bool fired_ = false;
};

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace va::async
