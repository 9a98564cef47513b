#include "agent/src/session/stop_bound.hpp"

#include <atomic>
#include <system_error>

#include "agent/src/session/version.hpp"
#include "core/src/log/log.hpp"

namespace va::session {
namespace {

// The stop begins with the loops that watch the shutdown signal.
std::atomic<const char*> g_step{"the client connect loop"};
std::mutex g_watch_mutex;
StopWatch* g_watch = nullptr;

}  // namespace

void stop_step(const char* step) {
  g_step.store(step, std::memory_order_release);
}

void arm_stop_bound() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch) g_watch->arm();
}

StopWatch::StopWatch(std::chrono::milliseconds bound, std::function<void()> on_expiry)
    : bound_(bound), on_expiry_(std::move(on_expiry)) {
  std::lock_guard lock(g_watch_mutex);
  g_watch = this;
}

StopWatch::~StopWatch() {
  {
    std::lock_guard lock(g_watch_mutex);
    if (g_watch == this) g_watch = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StopWatch::arm() {
  std::lock_guard lock(mutex_);
  if (armed_ || ending_) return;
  armed_ = true;
  try {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, bound_, [this] { return ending_; })) return;
      lock.unlock();
      log::warn(kServiceTarget, "The stop did not end within {} ms, held by {}; the process ends without it",
                bound_.count(), g_step.load(std::memory_order_acquire));
      on_expiry_();
    });
  } catch (const std::system_error& e) {
    log::warn(kServiceTarget, "The stop goes without its bound: {}", e.what());
  }
}

}  // namespace va::session
