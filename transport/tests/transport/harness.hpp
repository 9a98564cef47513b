// Test harness: a multi-threaded io_context for endpoints, a relay on its own
// thread on a free loopback port, and helpers to run coroutines to the end.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <thread>
#include <vector>

#include "tools/varrelay/relay_server.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::transport::testing {

// Runs one io_context on several threads (4 by default) for the endpoints under test, while the
// test's own thread starts coroutines on it and waits for their results.
class Loop {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the threads stay alive
  // between operations; io_ is declared before work_, which is built from it.
  explicit Loop(unsigned threads = 4) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Once the guard is dropped, pending work gets up to 5 s to finish so that run() returns by
  // itself; after that stop() cuts off whatever is left, and the threads are joined.
  ~Loop() {
    work_.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts op on the context and blocks the caller until it finishes or limit (20 s by default)
  // passes, and throws in that case; future.get() returns the result or rethrows the coroutine's
  // exception.
  template <typename T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("operation did not finish in time");
    }
    return future.get();
  }
  // Same as the awaitable overload, but takes the coroutine lambda uncalled, so its captures live
  // as long as the coroutine.
  template <typename F>
  requires std::invocable<F>
  auto run(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(io_, std::move(f), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("operation did not finish in time");
    }
    return future.get();
  }
  // Starts op without waiting; the returned future yields its result later.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }
  // Takes the coroutine lambda itself (not its call), so that its captures
  // live as long as the coroutine.
  template <typename F>
  requires std::invocable<F>
  auto spawn(F f) { return asio::co_spawn(io_, std::move(f), asio::use_future); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a relay server on its own context and thread; a failed start throws, so the test fails at
// construction.
class RelayRunner {
 public:
  explicit RelayRunner(relay::RelayOptions options = {}) {
    auto started = relay::RelayServer::start(io_, std::move(options));
    if (!started) throw std::runtime_error(started.error());
    relay_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops the relay, then the context, then joins the thread.
  ~RelayRunner() {
    relay_->stop();
    io_.stop();
    thread_.join();
  }
  relay::RelayServer& relay() { return *relay_; }
  RelayUrl url() const { return *RelayUrl::parse(relay_->url()); }

 private:
  asio::io_context io_;
  std::shared_ptr<relay::RelayServer> relay_;
  std::thread thread_;
};

// An endpoint that reaches peers through the single relay at url.
inline EndpointConfig config_for(const RelayUrl& url, std::vector<std::string> alpns = {}) {
  EndpointConfig config;
  config.relays.push_back(url);
  config.alpns = std::move(alpns);
  return config;
}

// Deterministic test bytes: each step of a linear congruential generator yields bits 16 to 23 of
// its state as one byte, and the seed sets the starting state, so equal seeds give equal bytes.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Reads exactly `size` bytes (or fails the test).
inline asio::awaitable<std::vector<std::uint8_t>> read_exactly(RecvStream& recv, std::size_t size) {
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    // Asks only for the bytes still missing, so it never takes data past size; an error or an end
    // of stream before size bytes throws.
    auto chunk = co_await recv.read(size - out.size());
    if (!chunk) throw std::runtime_error("read failed: " + chunk.error().display());
    if (!*chunk) throw std::runtime_error("unexpected end of stream");
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

// Reads until the stream ends or fails; gives the bytes and the error (if any).
struct Drained {
  std::vector<std::uint8_t> bytes;
  std::optional<TransportError> error;
};
// An end of stream returns the bytes with no error; a failure keeps the bytes read so far next to
// the error.
inline asio::awaitable<Drained> drain(RecvStream& recv) {
  Drained out;
  for (;;) {
    auto chunk = co_await recv.read();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (!*chunk) co_return out;
    out.bytes.insert(out.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace va::transport::testing
