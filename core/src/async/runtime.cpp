/*
 * Runs the runtime's thread pool over one io_context, records per thread which executor counts as
 * current, and spawns tasks onto it.
 */
#include "core/src/async/runtime.hpp"

#include <algorithm>
#include <random>

#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"

namespace va::async {

namespace {
// Set by each pool thread while it runs the context and by ScopedExecutor; empty on other threads.
thread_local std::optional<asio::any_io_executor> t_current;
}

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  // The work guard keeps run() from returning while no task is queued; shutdown resets it before
  // stopping.
  work_.emplace(context_.get_executor());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_current = context_.get_executor();
      context_.run();
      t_current.reset();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::optional<asio::any_io_executor> current_executor() {
  return t_current;
}

// Saves the previous value so nested guards restore it in reverse order.
ScopedExecutor::ScopedExecutor(asio::any_io_executor ex) : previous_(t_current) {
  t_current = std::move(ex);
}
ScopedExecutor::~ScopedExecutor() {
  t_current = previous_;
}

void report_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    va::log::error("async", "Task ended with an exception: {}", ex.what());
  } catch (...) {
    va::log::error("async", "Task ended with an unknown exception");
  }
}

bool spawn(asio::awaitable<void> task) {
  if (!t_current) return false;
  spawn(*t_current, std::move(task));
  return true;
}

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  // Uniform over 0 to n-1 (n 3 gives 0, 1 or 2), so n must be at least 1; each thread seeds its
  // own generator once.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace va::async
