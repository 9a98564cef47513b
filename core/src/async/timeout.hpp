// `with_timeout`: runs an awaitable with a time limit. The operation is
// cancelled (through asio's per-operation cancellation) when the limit passes
// first; the caller then gets an empty optional. Every wait on a peer goes
// through this one helper, so it stays cheap: one spawned operation, one timer
// whose handler is a plain callback, and no exception on any normal path (the
// timer that loses is cancelled and completes with an error code).
//
// The operation and the timer's handler run on one strand: the time-out emits
// the cancellation directly, which is only sound while the operation cannot be
// running (or finishing) on another thread of the pool at the same moment. A
// cancellation of the caller reaches it through that strand too. A caller
// that already runs on a strand lends it; a new strand is made only around an
// executor that is none. A strand made around a strand would cost every
// handler of the operation one hop more per level, so that time-outs nested in
// time-outs would grow ever slower and deeper on the stack.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/src/async/spawn_on.hpp"

namespace va::async {

namespace detail {

// Shared by the caller, the operation, the timer's handler and the caller's
// cancellation handler. `finished` and `timed_out` are written only on the
// strand; the caller reads `timed_out` after the operation's completion has
// reached it.
struct TimeoutRace : ForwardedCancel {
  TimeoutRace(const asio::any_io_executor& strand, std::chrono::steady_clock::time_point at)
      : timer(strand, at) {}
  asio::steady_timer timer;
  bool timed_out = false;
};

// Runs on the strand: marks the race finished and stops the timer, however
// the operation ends.
class EndRace {
 public:
  explicit EndRace(TimeoutRace* race) : race_(race) {}
  ~EndRace() {
    race_->finished = true;
    race_->timer.cancel();
  }
  EndRace(const EndRace&) = delete;
  EndRace& operator=(const EndRace&) = delete;

 private:
  TimeoutRace* race_;
};

inline void start_timer(const std::shared_ptr<TimeoutRace>& race) {
  auto strand = race->timer.get_executor();
  race->timer.async_wait(asio::bind_executor(strand, [race](std::error_code ec) {
    if (ec || race->finished) return;
    race->timed_out = true;
    race->signal.emit(asio::cancellation_type::all);
  }));
}

// The operation's value wrapped in an optional (so that any T, default
// constructible or not, passes through co_spawn); the timer starts here, on
// the strand, once the operation's cancellation slot is in place.
template <typename T>
asio::awaitable<std::optional<T>> raced(std::shared_ptr<TimeoutRace> race, asio::awaitable<T> op) {
  EndRace end(race.get());
  start_timer(race);
  co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<std::optional<bool>> raced(std::shared_ptr<TimeoutRace> race,
                                                  asio::awaitable<void> op) {
  EndRace end(race.get());
  start_timer(race);
  co_await std::move(op);
  co_return std::optional<bool>(true);
}

// The strand the race runs on: the caller's own when it is one (of either
// kind the code makes), else a new one around the caller's executor. Told by
// the type's identity: this asio's `target<T>()` casts without checking.
inline asio::any_io_executor race_strand(const asio::any_io_executor& executor) {
  const std::type_info& type = executor.target_type();
  if (type == typeid(asio::strand<asio::any_io_executor>) ||
      type == typeid(asio::strand<asio::io_context::executor_type>)) {
    return executor;
  }
  return asio::make_strand(executor);
}

// Now plus `limit`, held at the end of time rather than wrapping around.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + limit;
}

template <typename R, typename T>
asio::awaitable<std::optional<R>> run_until(std::chrono::steady_clock::time_point deadline,
                                            asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<TimeoutRace>(race_strand(executor), deadline);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto outer = forward_cancellation(cancel_state.slot(), race->timer.get_executor(), race);
  auto [error, value] = co_await asio::co_spawn(
      race->timer.get_executor(), raced(race, std::move(op)),
      asio::bind_cancellation_slot(race->signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  if (outer.is_connected()) outer.clear();
  // Once the limit has cancelled the operation, whatever it ended with (a
  // value made of its cancellation, or an exception) is a time-out.
  if (race->timed_out) co_return std::nullopt;
  if (!error) co_return std::move(value);
  // Cancelled by the caller, the failure goes on to the caller.
  if (cancel_state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(error);
  // Any other failure counts as the limit passing, at the limit, as it always
  // has: a caller retrying in a loop must not spin.
  asio::steady_timer rest(executor, deadline);
  co_await rest.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::nullopt;
}

}  // namespace detail

// The operation's result, or nullopt when the limit passed first (the
// operation was cancelled and has ended). A finished operation wins over a
// limit that passed at the same time.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> op) {
  co_return co_await detail::run_until<T>(detail::deadline_after(limit), std::move(op));
}

// For operations without a result: true when it finished, false on time-out.
inline asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                          asio::awaitable<void> op) {
  auto done = co_await detail::run_until<bool>(detail::deadline_after(limit), std::move(op));
  co_return done.has_value();
}

// As with_timeout, with a fixed end: the time the caller spent before the
// operation started (a script busy before its first wait) counts too.
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(std::chrono::steady_clock::time_point deadline,
                                                asio::awaitable<T> op) {
  co_return co_await detail::run_until<T>(deadline, std::move(op));
}

}  // namespace va::async
