// Starting background coroutines that keep their owner alive: the owner's
// shared pointer travels as a coroutine parameter, never as a lambda capture.
#pragma once

#include <asio.hpp>

#include <memory>

namespace va::transport {

template <typename T, typename R>
asio::awaitable<R> holding(std::shared_ptr<T> owner, asio::awaitable<R> op) {
  (void)owner;
  co_return co_await std::move(op);
}

template <typename T>
asio::awaitable<void> holding(std::shared_ptr<T> owner, asio::awaitable<void> op) {
  (void)owner;
  co_await std::move(op);
}

}  // namespace va::transport
