// Process-wide objects built once, on first use: the shared resolver and the
// ICMP clients. Concurrent first users wait for the one build; afterwards the
// object is shared without locking. A failed build is not kept: the next user
// tries again (a socket limit or a missing configuration may pass).
//
// The I/O of these objects runs on one background context of its own, so
// they outlive any runtime that happened to use them first. The slots are
// never destroyed; the agent's run stops their context at its end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace va::net::probe {

template <typename T, typename E>
class ProcessOnce {
 public:
  ProcessOnce() = default;
  ProcessOnce(const ProcessOnce&) = delete;
  ProcessOnce& operator=(const ProcessOnce&) = delete;
  // Drops this slot's share of the object; users holding theirs keep it.
  // The process-wide slots are never destroyed (see the users), so no
  // thread still running at exit can reach a slot that is gone.
  ~ProcessOnce() { delete ready_.load(std::memory_order_acquire); }

  // The object, building it with `build` (returning expected<shared_ptr<T>, E>)
  // when there is none yet.
  template <typename Build>
  std::expected<std::shared_ptr<T>, E> get(Build&& build) {
    if (auto ready = ready_.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(mutex_);
    if (auto ready = ready_.load(std::memory_order_acquire)) return *ready;
    std::expected<std::shared_ptr<T>, E> built = std::forward<Build>(build)();
    if (!built) return std::unexpected(std::move(built.error()));
    // Kept for the life of the slot: readers load the plain pointer unlocked.
    auto* holder = new std::shared_ptr<T>(*built);
    ready_.store(holder, std::memory_order_release);
    return *holder;
  }

  // Puts `object` in place unless one is built already (tests point the
  // shared objects at their own peers this way). True when it took effect.
  bool install(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    ready_.store(new std::shared_ptr<T>(std::move(object)), std::memory_order_release);
    return true;
  }

  bool is_built() const { return ready_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<std::shared_ptr<T>*> ready_{nullptr};
};

// The executor of the background context (one thread, started on first use,
// running until `stop_background`).
asio::any_io_executor background_executor();

// Stops the background context and joins its thread (the agent's run, at its
// end, once nothing hands it work any more). The context and the objects on
// it stay, idle, for the rest of the process: tasks of other contexts may
// still hold them until those contexts go. Idempotent.
void stop_background();

}  // namespace va::net::probe
