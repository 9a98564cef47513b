#include "agent/src/session/stop_bound.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#include "agent/src/logging/line_format.hpp"
#include "agent/src/session/version.hpp"
#include "core/src/console/console.hpp"
#include "core/src/log/log.hpp"

namespace va::session {
namespace {

using Clock = std::chrono::steady_clock;

// The stop begins with the loops that watch the shutdown signal.
std::atomic<const char*> g_step{"the client connect loop"};
std::mutex g_watch_mutex;
StopWatch* g_watch = nullptr;
std::atomic<Clock::rep> g_progress{0};
// A watch is armed: the stop has begun.
std::atomic<bool> g_stopping{false};

// What the stop would lose. A cut takes the lock for good (the process
// ends); a step's records and its let-go take it too, so that each event is
// counted once. The count itself is an atomic: events are held and let go on
// the hot path, one atomic step each, without the lock. Signed, so that a
// let-go that overtakes its hold on another thread never wraps around.
std::mutex g_ledger_mutex;
std::atomic<std::int64_t> g_held{0};
std::function<std::size_t()> g_waiting;

void let_go(std::size_t n) {
  g_held.fetch_sub(static_cast<std::int64_t>(n));
}

void note_progress() {
  g_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

Clock::time_point last_progress() {
  return Clock::time_point(Clock::duration(g_progress.load(std::memory_order_acquire)));
}

// The stop's records that count what it loses also go to standard error,
// through the program's console writer (whose queue takes them without
// waiting): the log's disk may be the one that holds the stop, and the
// process ends with the log's queue. Those of the step's own records that
// count nothing lost (INFO) stay in the log.
void copy_to_stderr(const log::Record& record) noexcept {
  if (record.level > log::Level::Warn) return;
  try {
    console::write_line(console::Stream::Err, agent::logging::format_line(record.time, record.level,
                                                                          record.target, record.message));
  } catch (...) {
    // Out of memory: the log still gets the record.
  }
}

}  // namespace

void stop_step(const char* step) {
  g_step.store(step, std::memory_order_release);
}

void arm_stop_bound() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch) g_watch->arm();
}

void stop_holds(std::size_t n) {
  g_held.fetch_add(static_cast<std::int64_t>(n));
}

void stop_cached(std::size_t n) {
  let_go(n);
  note_progress();
}

void stop_released(std::size_t n) {
  let_go(n);
}

void stop_progress() {
  note_progress();
}

void stop_settle(std::size_t n, const std::function<void()>& log_records) {
  std::lock_guard lock(g_ledger_mutex);
  if (g_stopping.load(std::memory_order_acquire)) {
    log::ScopedCopy copy(copy_to_stderr);
    log_records();
  } else {
    log_records();
  }
  let_go(n);
}

std::int64_t stop_held() {
  return g_held.load();
}

StopWaitingCount::StopWaitingCount(std::function<std::size_t()> count) {
  std::lock_guard lock(g_ledger_mutex);
  g_waiting = std::move(count);
}

StopWaitingCount::~StopWaitingCount() {
  std::lock_guard lock(g_ledger_mutex);
  g_waiting = nullptr;
}

StopWatch::StopWatch(std::chrono::milliseconds bound, std::chrono::milliseconds ceiling,
                     std::function<void()> on_expiry)
    : bound_(bound), ceiling_(ceiling), on_expiry_(std::move(on_expiry)) {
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
    if (armed_) g_stopping.store(false, std::memory_order_release);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StopWatch::arm() {
  std::lock_guard lock(mutex_);
  if (armed_ || ending_) return;
  armed_ = true;
  g_stopping.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this, armed_at = Clock::now()] {
      std::unique_lock lock(mutex_);
      bool stuck = false;
      for (;;) {
        const auto stuck_at = std::max(armed_at, last_progress()) + bound_;
        const auto ceiling_at = armed_at + ceiling_;
        const auto now = Clock::now();
        if (now >= stuck_at || now >= ceiling_at) {
          stuck = now >= stuck_at;
          break;
        }
        if (changed_.wait_until(lock, std::min(stuck_at, ceiling_at), [this] { return ending_; })) return;
      }
      lock.unlock();
      // Held until the process ends: no step's count record comes after
      // these, so each event is counted once.
      std::lock_guard ledger(g_ledger_mutex);
      log::ScopedCopy copy(copy_to_stderr);
      const char* step = g_step.load(std::memory_order_acquire);
      if (stuck) {
        log::warn(kServiceTarget,
                  "The stop made no progress for {} ms, held by {}; the process ends without it",
                  bound_.count(), step);
      } else {
        log::warn(kServiceTarget,
                  "The stop did not end within {} ms, held by {}; the process ends without it",
                  ceiling_.count(), step);
      }
      // Upstream first: an event that moves on meanwhile is then counted
      // twice, never missed (each is held downstream before it leaves).
      const std::size_t waiting = g_waiting ? g_waiting() : 0;
      const std::size_t uncached = waiting + static_cast<std::size_t>(std::max<std::int64_t>(stop_held(), 0));
      if (uncached) {
        log::error(kClientTarget, "Failed to cache {} events at the stop: the process ends without them",
                   uncached);
      }
      on_expiry_();
    });
  } catch (const std::system_error& e) {
    log::warn(kServiceTarget, "The stop goes without its bound: {}", e.what());
  }
}

}  // namespace va::session
