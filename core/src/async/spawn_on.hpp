// `spawn_on(executor, op)`: awaits `op` run on another executor (typically a
// strand that owns a socket) with the caller's cancellation delivered on that
// executor. A plain `co_spawn(strand, op, use_awaitable)` hands a
// cancellation straight to the operation on whatever thread emits it, so a
// time-out or a `||` race on another thread could cancel a socket operation
// while the strand is closing that socket. Here the cancellation hops onto the
// target executor first and is dropped once the operation has finished.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace va::async {

namespace detail {

// Shared by the caller's cancellation handler and the spawned operation.
// `finished` is read and written only on the target executor.
struct ForwardedCancel {
  asio::cancellation_signal signal;
  bool finished = false;
};

class MarkFinished {
 public:
  explicit MarkFinished(ForwardedCancel* state) : state_(state) {}
  ~MarkFinished() { state_->finished = true; }
  MarkFinished(const MarkFinished&) = delete;
  MarkFinished& operator=(const MarkFinished&) = delete;

 private:
  ForwardedCancel* state_;
};

template <typename T>
asio::awaitable<T> marking_finished(std::shared_ptr<ForwardedCancel> state, asio::awaitable<T> op) {
  MarkFinished mark(state.get());
  co_return co_await std::move(op);
}

inline asio::awaitable<void> marking_finished(std::shared_ptr<ForwardedCancel> state,
                                              asio::awaitable<void> op) {
  MarkFinished mark(state.get());
  co_await std::move(op);
}

// Connects the caller's cancellation slot to `state`'s signal through a hop
// onto `target`; returns the slot (to clear afterwards) when one was connected.
template <typename Executor>
asio::cancellation_slot forward_cancellation(asio::cancellation_slot outer, const Executor& target,
                                             const std::shared_ptr<ForwardedCancel>& state) {
  if (!outer.is_connected()) return {};
  outer.assign([state, target](asio::cancellation_type type) {
    asio::dispatch(target, [state, type] {
      if (!state->finished) state->signal.emit(type);
    });
  });
  return outer;
}

}  // namespace detail

template <typename Executor, typename T>
asio::awaitable<T> spawn_on(Executor target, asio::awaitable<T> op) {
  auto state = std::make_shared<detail::ForwardedCancel>();
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto outer = detail::forward_cancellation(cancel_state.slot(), target, state);
  auto token = asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable);
  auto result = co_await asio::co_spawn(target, detail::marking_finished(state, std::move(op)), token);
  if (outer.is_connected()) outer.clear();
  co_return result;
}

template <typename Executor>
asio::awaitable<void> spawn_on(Executor target, asio::awaitable<void> op) {
  auto state = std::make_shared<detail::ForwardedCancel>();
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto outer = detail::forward_cancellation(cancel_state.slot(), target, state);
  auto token = asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable);
  co_await asio::co_spawn(target, detail::marking_finished(state, std::move(op)), token);
  if (outer.is_connected()) outer.clear();
}

}  // namespace va::async
