// `with_timeout`: runs an awaitable with a time limit. The operation is
// cancelled (through asio's per-operation cancellation) when the limit passes
// first; the caller then gets an empty optional. Every wait on a peer goes
// through this one helper.
//
// The operation and its timer run on a strand of their own: the side that
// ends first cancels the other directly, which is only sound while the other
// cannot be running (or finishing) on another thread of the pool at the same
// moment. A cancellation of the caller reaches them through that strand too.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/src/async/spawn_on.hpp"

namespace va::async {

namespace detail {
inline asio::awaitable<void> timeout_timer(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> deadline_timer(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

template <typename T>
asio::awaitable<std::optional<T>> race_timer(asio::awaitable<void> timer, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || std::move(timer));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> race_timer(asio::awaitable<void> timer, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || std::move(timer));
  co_return result.index() == 0;
}
}  // namespace detail

// The operation's result, or nullopt when the limit passed first (the
// operation was cancelled and has ended). A finished operation wins over a
// limit that passed at the same time.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await spawn_on(strand, detail::race_timer(detail::timeout_timer(limit), std::move(op)));
}

// For operations without a result: true when it finished, false on time-out.
inline asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                          asio::awaitable<void> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await spawn_on(strand, detail::race_timer(detail::timeout_timer(limit), std::move(op)));
}

// As with_timeout, with a fixed end: the time the operation spends before it
// first waits counts too (the limit of with_timeout starts only then).
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(std::chrono::steady_clock::time_point deadline,
                                                asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await spawn_on(strand, detail::race_timer(detail::deadline_timer(deadline), std::move(op)));
}

}  // namespace va::async
