#include "script/src/api/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/src/log/log.hpp"
#include "platform/src/os/thread_signal.hpp"
#include "script/src/api/host.hpp"

namespace va::script {

namespace {

using Clock = std::chrono::steady_clock;

// Published deadlines, in the steady clock's nanoseconds.
constexpr long long kNotRunning = LLONG_MIN;
constexpr long long kNoDeadline = LLONG_MAX;
// While a thread runs past its deadline it is signalled again at this
// interval: a hook count set by the handler can be lost to the interpreter's
// own update of the count that the signal interrupted, a signal may arrive
// while the thread is between two states, and one that comes just before
// the thread starts to wait in a system call does not end that wait (the
// next one does: the signal ends such a wait with EINTR).
constexpr std::chrono::milliseconds kSignalAgain(20);

long long ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What one thread that runs scripts publishes.
struct Watched {
  platform::ThreadId thread = platform::current_thread_id();
  std::atomic<lua_State*> state{nullptr};
  std::atomic<long long> deadline{kNotRunning};
};

// The watchdog: made on first use with its thread, never destroyed (threads
// that run scripts may publish until the process ends).
struct Watchdog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Watched*> threads;
  bool woken = false;
  // The instant the watchdog sleeps until: a thread that publishes an
  // earlier deadline wakes it.
  std::atomic<long long> sleeping_until{kNoDeadline};
  std::atomic<unsigned long long> signals_sent{0};

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_one();
  }

  // Signals every thread past its deadline (all that run a state once the
  // scripts are interrupted) and gives the instant to look again.
  long long signal_due(bool signal) {
    const long long now = ticks(Clock::now());
    const bool interrupted = scripts_interrupted();
    long long until = kNoDeadline;
    // Once the stop has gone on without them, the threads still running a
    // state are left alone: one still away by then is in a call no signal
    // ends, and once back it sleeps for good where its job stops (at the
    // instruction the last signal armed, or at the hook's own period).
    if (scripts_parked()) return until;
    for (Watched* w : threads) {
      const long long deadline = w->deadline.load(std::memory_order_seq_cst);
      if (deadline == kNotRunning) continue;
      if (interrupted || deadline <= now) {
        // Unregistering takes the same lock, so the thread is still there.
        if (signal) {
          (void)platform::wake_thread(w->thread);
          signals_sent.fetch_add(1, std::memory_order_relaxed);
        }
        until = std::min(until, now + std::chrono::nanoseconds(kSignalAgain).count());
      } else {
        until = std::min(until, deadline);
      }
    }
    return until;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      long long until = signal_due(true);
      sleeping_until.store(until, std::memory_order_seq_cst);
      // A thread that published before the store above may have compared
      // with the previous instant: looked at once more, its deadline is
      // either seen here or the thread saw this instant and woke us.
      if (signal_due(false) < until) continue;
      woken = false;
      if (until == kNoDeadline) {
        changed.wait(lock, [&] { return woken; });
      } else {
        changed.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(until)), [&] { return woken; });
      }
    }
  }
};

thread_local Watched* t_watched = nullptr;

// The handler of the wake signal, on the thread that runs the state. Under
// ThreadSanitizer it runs at the thread's next intercepted call (the
// sanitizer defers asynchronous signals to such points): the slow library
// calls make such calls (strlen, memcpy, malloc), and pure Lua reaches the
// hook's own look at the clock.
void on_wake() {
  Watched* w = t_watched;
  if (w == nullptr) return;
  if (lua_State* L = w->state.load(std::memory_order_relaxed)) arm_deadline_hook(L);
}

Watchdog& watchdog() {
  static Watchdog* dog = [] {
    auto* made = new Watchdog();
    if (auto installed = platform::install_wake_handler(&on_wake); !installed) {
      // Without the signal the hook's own period still stops busy code.
      log::warn("lua", "no wake signal for busy scripts: {}", installed.error().message());
    }
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *dog;
}

// The calling thread's entry, registered with the watchdog on first use and
// taken out when the thread ends.
struct Registration {
  Watched watched;
  Registration() {
    Watchdog& dog = watchdog();
    std::lock_guard lock(dog.mutex);
    dog.threads.push_back(&watched);
  }
  ~Registration() {
    t_watched = nullptr;
    Watchdog& dog = watchdog();
    std::lock_guard lock(dog.mutex);
    std::erase(dog.threads, &watched);
  }
};

Watched& watched() {
  if (t_watched == nullptr) {
    thread_local Registration registration;
    t_watched = &registration.watched;
  }
  return *t_watched;
}

void publish(Watched& w, lua_State* L, long long deadline) {
  // The state before the deadline: a signal that comes between the two
  // finds the state it arms, and the deadline is what the watchdog reads.
  w.state.store(L, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  w.deadline.store(deadline, std::memory_order_seq_cst);
  if (deadline != kNotRunning && deadline < watchdog().sleeping_until.load(std::memory_order_seq_cst)) {
    watchdog().wake();
  }
}

}  // namespace

RunningState::RunningState(lua_State* L) {
  Watched& w = watched();
  previous_state_ = w.state.load(std::memory_order_relaxed);
  previous_deadline_ = w.deadline.load(std::memory_order_relaxed);
  // Also a deadline that has passed (the final `_execution_done` entered
  // just after it, say): the watchdog then signals at once, and nothing of
  // the job runs unwatched.
  const auto& deadline = job_of(L).deadline;
  publish(w, L, deadline ? ticks(*deadline) : kNoDeadline);
}

RunningState::~RunningState() {
  publish(*t_watched, previous_state_, previous_deadline_);
}

void wake_running_scripts() {
  watchdog().wake();
}

unsigned long long wake_signals_sent() {
  return watchdog().signals_sent.load(std::memory_order_relaxed);
}

}  // namespace va::script
