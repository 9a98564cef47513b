#include "agent/src/session/cache_io.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/src/log/log.hpp"

namespace va::session {

CacheIo::CacheIo() : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread([state = state_] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->changed.wait(lock, [&] { return state->ending || !state->jobs.empty(); });
        if (state->jobs.empty()) return;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        state->busy = true;
        lock.unlock();
        // A job answers its own failure (run); one that throws all the same
        // costs only itself.
        try {
          job();
        } catch (...) {
        }
        job = nullptr;  // what it owned goes here, off the lock
        lock.lock();
        state->busy = false;
      }
    });
  } catch (const std::system_error& e) {
    log::warn("agent::client", "The event cache's file work runs on the runtime's threads: {}", e.what());
    state_.reset();
  }
}

CacheIo::~CacheIo() {
  if (!state_) return;
  bool idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    idle = !state_->busy && state_->jobs.empty();
  }
  state_->changed.notify_all();
  // A job the disk holds would hold this end with it: the thread finishes
  // on its own instead.
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void CacheIo::set_failure(std::array<char, 160>& failure, const char* what) noexcept {
  // Cut to the room, always ended.
  const std::size_t n = std::min(std::strlen(what), failure.size() - 1);
  std::memcpy(failure.data(), what, n);
  failure[n] = '\0';
}

void CacheIo::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_one();
}

}  // namespace va::session
