// A periodic timer with catch-up: the first tick is due at once, the k-th
// `period` after the start. A tick taken late is delivered as soon as the
// owner looks, and ticks missed while the owner was busy are delivered one
// right after the other until the timer has caught up; none is skipped.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/src/async/select.hpp"
#include "core/src/async/waker.hpp"

namespace va::async {

class IntervalTimer {
 public:
  // The instant the delivered tick was due.
  using select_result = Deadline;

  explicit IntervalTimer(Clock::duration period, Deadline start = Clock::now())
      : period_(period.count() > 0 ? period : Clock::duration(1)), next_(start) {}

  Clock::duration period() const { return period_; }

  asio::awaitable<Deadline> tick() {
    if (auto ready = poll()) co_return *ready;
    auto result = co_await select(*this);
    co_return std::get<0>(result);
  }

  std::optional<Deadline> poll() {
    if (Clock::now() < next_) return std::nullopt;
    const Deadline due = next_;
    next_ += period_;
    return due;
  }
  // Time drives this input; nobody else wakes it.
  void add_waker(const std::shared_ptr<Waker>&) {}
  void remove_waker(const Waker*) {}
  std::optional<Deadline> wake_deadline() const { return next_; }

 private:
  Clock::duration period_;
  Deadline next_;
};

}  // namespace va::async
