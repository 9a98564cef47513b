// The per-stream lock: served in arrival order, and a waiter that gives up
// (its job abandoned) neither keeps the lock nor blocks those behind it.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "script/src/net_modules/stream_lock.hpp"

namespace va::script::net_binding {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> hold(StreamLock& lock, std::string name, std::string& log,
                           std::chrono::milliseconds for_) {
  auto guard = co_await lock.acquire();
  log += name + "+";
  asio::steady_timer t(co_await asio::this_coro::executor, for_);
  co_await t.async_wait(asio::use_awaitable);
  log += name + "-";
}

TEST(StreamLock, ArrivalOrderAndAbandonedWaiters) {
  asio::io_context io;
  StreamLock lock;
  std::string log;
  asio::cancellation_signal give_up;
  asio::co_spawn(io, hold(lock, "a", log, 30ms), asio::detached);
  asio::co_spawn(io, hold(lock, "b", log, 10ms),
                 asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  asio::co_spawn(io, hold(lock, "c", log, 10ms), asio::detached);
  asio::co_spawn(io, hold(lock, "d", log, 10ms), asio::detached);
  // b gives up while a holds the lock.
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](std::error_code) { give_up.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(log, "a+a-c+c-d+d-");
  // Free again afterwards.
  bool free = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.acquire();
        free = true;
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace va::script::net_binding
