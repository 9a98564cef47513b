// Waiting on several inputs at once. `select(a, b, c)` serves exactly one
// ready input per call: it examines the inputs cyclically starting from one
// chosen at random each turn, takes the first ready one and leaves the others
// untouched (nothing is taken from an input that does not win, so abandoning a
// branch loses nothing). The result is a variant whose index is the winning
// branch.
//
// An input takes part through four members:
//   using select_result = ...;                       what a win yields
//   std::optional<select_result> poll();             take it if ready
//   void add_waker(std::shared_ptr<Waker>);          wake me on change
//   void remove_waker(const Waker*);
//   std::optional<Deadline> wake_deadline() const;   time-driven inputs
// Channels, one-shot replies, watch flags and interval timers provide them;
// inputs woken by their senders get the three waker members from WakerHooks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "core/src/async/waker.hpp"

namespace va::async {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

template <typename S>
concept Selectable = requires(S& s, const S& cs, std::shared_ptr<Waker> w) {
  typename S::select_result;
  { s.poll() } -> std::same_as<std::optional<typename S::select_result>>;
  s.add_waker(w);
  s.remove_waker(w.get());
  { cs.wake_deadline() } -> std::same_as<std::optional<Deadline>>;
};

// The waker members of an input that senders wake (channels, one-shot
// replies, watch flags). `Input` derives from WakerHooks<Input> and gives it
// `waker_state()`: its shared state, with a `mutex` guarding a `wakers` list.
// Such an input is never time-driven.
template <typename Input>
class WakerHooks {
 public:
  void add_waker(std::shared_ptr<Waker> waker) {
    auto& state = static_cast<Input&>(*this).waker_state();
    std::lock_guard lock(state.mutex);
    state.wakers.add(std::move(waker));
  }
  void remove_waker(const Waker* waker) {
    auto& state = static_cast<Input&>(*this).waker_state();
    std::lock_guard lock(state.mutex);
    state.wakers.remove(waker);
  }
  std::optional<Deadline> wake_deadline() const { return std::nullopt; }
};

// A uniform index below `n` from a per-thread generator.
std::size_t random_below(std::size_t n);

namespace detail {

template <typename Result, typename Tuple, std::size_t... I>
std::optional<Result> poll_from(Tuple& branches, std::size_t start, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::optional<Result> result;
  for (std::size_t step = 0; step < n && !result; ++step) {
    const std::size_t index = (start + step) % n;
    (void)((index == I &&
            [&] {
              if (auto r = std::get<I>(branches).poll()) {
                result.emplace(std::in_place_index<I>, std::move(*r));
                return true;
              }
              return false;
            }()) ||
           ...);
  }
  return result;
}

// Keeps a waker registered on every branch for the duration of one sleep.
template <typename Tuple>
class Registration {
 public:
  Registration(Tuple& branches, std::shared_ptr<Waker> waker)
      : branches_(branches), waker_(std::move(waker)) {
    std::apply([&](auto&... b) { (b.add_waker(waker_), ...); }, branches_);
  }
  ~Registration() {
    std::apply([&](auto&... b) { (b.remove_waker(waker_.get()), ...); }, branches_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Tuple& branches_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace detail

template <Selectable... S>
requires(sizeof...(S) > 0) asio::awaitable<std::variant<typename S::select_result...>> select(S&... inputs) {
  using Result = std::variant<typename S::select_result...>;
  constexpr std::size_t n = sizeof...(S);
  auto branches = std::tie(inputs...);
  const auto indexes = std::make_index_sequence<n>{};

  for (;;) {
    const std::size_t start = n > 1 ? random_below(n) : 0;
    if (auto r = detail::poll_from<Result>(branches, start, indexes)) co_return std::move(*r);

    auto ex = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(ex);
    detail::Registration registration(branches, waker);
    // Something may have arrived between the first look and the registration.
    if (auto r = detail::poll_from<Result>(branches, start, indexes)) co_return std::move(*r);

    std::optional<Deadline> deadline;
    std::apply(
        [&](auto&... b) {
          (
              [&] {
                if (auto d = b.wake_deadline(); d && (!deadline || *d < *deadline)) deadline = d;
              }(),
              ...);
        },
        branches);
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(ex, *deadline);
      timer->async_wait([waker](const asio::error_code& ec) {
        if (!ec) waker->wake();
      });
    }
    co_await waker->wait();
    if (timer) timer->cancel();
  }
}

}  // namespace va::async
