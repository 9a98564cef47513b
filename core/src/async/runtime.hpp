// The multi-threaded runtime every task runs on: one io_context served by a
// pool of threads. Tasks are C++20 coroutines (asio::awaitable). `spawn`
// starts a task and forgets it; a task that ends with an exception is logged
// (target "async"), never rethrown. Inside a runtime thread, `spawn(task)`
// without an executor uses the runtime of the calling thread, so code on the
// runtime can start tasks without carrying an executor around.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace va::async {

class Runtime {
 public:
  // `threads` 0 means one per hardware thread (at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  std::size_t threads() const { return threads_.size(); }

  // Runs the task on the pool and waits for its result on the calling thread
  // (which must not be a thread of this runtime). An exception of the task is
  // rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(context_, std::move(task), [&promise](std::exception_ptr e, auto... result) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(result)...);
      }
    });
    return future.get();
  }

  // Stops every thread and joins them; pending tasks are destroyed with the
  // runtime. Idempotent.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The executor of the runtime whose thread is calling, if any.
std::optional<asio::any_io_executor> current_executor();

// Makes `current_executor()` answer `ex` on this thread while the guard lives
// (for threads that drive a context of their own).
class ScopedExecutor {
 public:
  explicit ScopedExecutor(asio::any_io_executor ex);
  ~ScopedExecutor();
  ScopedExecutor(const ScopedExecutor&) = delete;
  ScopedExecutor& operator=(const ScopedExecutor&) = delete;

 private:
  std::optional<asio::any_io_executor> previous_;
};

void report_task_failure(std::exception_ptr e);

// Starts the task on `ex` and forgets it.
inline void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_task_failure(e);
  });
}

// Starts the task on `ex` from a handler of its own: the caller runs none of
// it. (`spawn` enters the task at once, up to its first wait, when the caller
// already runs on `ex` or on the context under a strand that is idle; a task
// whose first step blocks would hold the caller.)
inline void spawn_posted(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::post(ex, [ex, task = std::move(task)]() mutable { spawn(ex, std::move(task)); });
}

// Starts the task on the calling thread's runtime; false when the calling
// thread belongs to none (the task is then dropped unstarted).
bool spawn(asio::awaitable<void> task);

}  // namespace va::async
