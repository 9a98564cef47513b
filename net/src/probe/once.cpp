#include "net/src/probe/once.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "core/src/async/runtime.hpp"

namespace va::net::probe {

namespace {

// The background context and its thread. Never destroyed: objects on it are
// shared with tasks of other contexts, whose frames may still hold them (and
// its pending operations may hold those frames) when the process ends.
struct Background {
  asio::io_context context{1};
  std::thread thread;
  std::mutex mutex;
  bool stopped = false;

  Background() {
    thread = std::thread([this] {
      auto work = asio::make_work_guard(context);
      async::ScopedExecutor current(context.get_executor());
      for (;;) {
        try {
          context.run();
          return;
        } catch (...) {
          async::report_task_failure(std::current_exception());
        }
      }
    });
  }
};

std::atomic<Background*> g_background{nullptr};

Background& background() {
  static auto* state = [] {
    auto* built = new Background();
    g_background.store(built, std::memory_order_release);
    return built;
  }();
  return *state;
}

}  // namespace

asio::any_io_executor background_executor() {
  return background().context.get_executor();
}

void stop_background() {
  auto* built = g_background.load(std::memory_order_acquire);
  if (built == nullptr) return;  // never used: nothing to stop
  auto& state = *built;
  std::lock_guard lock(state.mutex);
  if (state.stopped) return;
  state.stopped = true;
  state.context.stop();
  if (state.thread.joinable()) state.thread.join();
}

}  // namespace va::net::probe
