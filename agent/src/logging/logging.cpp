#include "agent/src/logging/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/src/logging/line_format.hpp"
#include "agent/src/panic/panic.hpp"
#include "platform/src/os/dirs.hpp"

namespace va::agent::logging {
namespace {

// Target of the record that repeats a fatal-failure report in the log.
constexpr std::string_view kPanicTarget = "panic";

using SteadyClock = std::chrono::steady_clock;

// How long the crash path waits for the queue to be written before its own
// record, so that the records before a crash are in the file before it.
constexpr std::chrono::milliseconds kCrashSettleBound{500};
// The most one write of the log's thread carries: the queue's room comes
// back in steps of this.
constexpr std::size_t kWriteChunkBytes = 256 * 1024;

std::atomic<bool> g_installed{false};
// The installed process-wide sink, never destroyed: for the crash path and
// the program's end.
std::atomic<std::shared_ptr<FileSink>*> g_file_sink{nullptr};

FileSink* installed_sink() {
  std::shared_ptr<FileSink>* kept = g_file_sink.load(std::memory_order_acquire);
  return kept ? kept->get() : nullptr;
}

// Set on the log's own thread: the crash path there must not wait for it.
thread_local bool t_log_thread = false;
// For tests: the queue's next allocation on this thread fails.
thread_local bool t_fail_queue_allocation = false;

// The fatal failure's own record never goes through the queue: the failing
// thread may hold the queue's lock (an allocation that failed there ends a
// thread with no handler without unwinding it), and a signal may come
// anywhere. So no lock and, inside a signal handler, no allocation: once the
// queue is written (or has not been within the bound), the line goes
// straight to the current file with one write, unless the log's thread is
// held by the disk: the same write would hold the report and the end with
// it.
void write_panic_record(std::string_view message, bool in_signal) noexcept {
  FileSink* sink = installed_sink();
  if (sink == nullptr || !sink->settle_for_crash(kCrashSettleBound)) return;
  int fd = sink->writer().current_fd();
  if (fd < 0) return;
  char fixed[1024];
  std::string_view line;
  std::string whole;
  if (!in_signal) {
    // The whole message, at the log's own time, when memory allows.
    try {
      whole = format_line(sink->now(), va::log::Level::Error, kPanicTarget, message);
      line = whole;
    } catch (...) {
    }
  }
  if (line.empty()) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t micros = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    line = std::string_view(
        fixed, format_line_into(fixed, sizeof fixed, micros, va::log::Level::Error, kPanicTarget, message));
  }
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace

bool level_enabled(va::log::Level level, std::string_view target) {
  if (target.starts_with(kDiscoveryTarget)) return false;
  if (target.starts_with(kTransportTarget)) return level <= va::log::Level::Warn;
  return level <= va::log::Level::Info;
}

std::filesystem::path logs_dir() {
  return platform::agent_data_dir() / "logs";
}

struct FileSink::State {
  struct Line {
    std::string text;
    std::chrono::system_clock::time_point time;
  };

  State(std::unique_ptr<RollingFileWriter> w, Clock c, std::size_t room)
      : writer(std::move(w)), clock(std::move(c)), capacity(room) {}

  const std::unique_ptr<RollingFileWriter> writer;
  const Clock clock;
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wake;     // lines queued, or the end
  std::condition_variable changed;  // progress: lines written, room made
  std::vector<Line> queue;
  // Bytes of the lines queued and of those the thread has taken and not
  // yet written: the room is the capacity less these.
  std::size_t bytes = 0;
  std::atomic<std::uint64_t> queued{0};    // lines taken since the start
  std::atomic<std::uint64_t> finished{0};  // of those, written (or lost to a failed write)
  std::uint64_t untold = 0;                // dropped and not yet told
  std::uint64_t untold_after = 0;          // the lines queued before the first of those
  std::atomic<std::uint64_t> dropped{0};
  // A record gave up waiting for room: the thread was held in one step of
  // the disk for the stall bound. Until it makes progress, records are
  // dropped without waiting.
  bool stalled = false;
  bool running = false;
  bool closing = false;
  bool ended = false;
  // When the thread's current step of the disk began (steady clock ticks);
  // 0 between steps.
  std::atomic<SteadyClock::rep> busy_since{0};

  // The thread's one step of the disk: `lines` made from `time` on.
  void write_out(std::string_view lines, std::chrono::system_clock::time_point time) {
    busy_since.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
    writer->write(lines, time);
    busy_since.store(0, std::memory_order_release);
  }

  // Whether the thread has been held in one step for `stall` by now.
  bool held(SteadyClock::time_point now, SteadyClock::duration stall) const {
    const SteadyClock::rep since = busy_since.load(std::memory_order_acquire);
    return since != 0 && now - SteadyClock::time_point(SteadyClock::duration(since)) >= stall;
  }

  // Gives the room of `written` bytes back and tells the waiting.
  void made_progress(std::size_t written, std::size_t lines) {
    {
      std::lock_guard lock(mutex);
      bytes -= written;
      finished.fetch_add(lines, std::memory_order_release);
      stalled = false;
    }
    changed.notify_all();
  }

  // Writes `batch` in runs of whole lines that share a file and fit a chunk.
  void write_batch(const std::vector<Line>& batch) {
    std::string run;
    std::size_t run_lines = 0;
    std::size_t run_bytes = 0;
    std::chrono::system_clock::time_point run_time{};
    auto flush_run = [&] {
      if (run_lines == 0) return;
      write_out(run, run_time);
      made_progress(run_bytes, run_lines);
      run.clear();
      run_lines = run_bytes = 0;
    };
    for (const Line& line : batch) {
      if (run_lines > 0 &&
          (writer->rotation_due(line.time) || run.size() + line.text.size() > kWriteChunkBytes)) {
        flush_run();
      }
      if (run_lines == 0) run_time = line.time;
      run += line.text;
      run_bytes += line.text.size();
      ++run_lines;
    }
    flush_run();
  }

  void tell_dropped(std::uint64_t n) {
    const auto now = clock();
    const std::uint64_t total = dropped.load(std::memory_order_relaxed);
    const std::string message = fmt::format("The log did not take {} record{} in time, dropped ({} so far)",
                                            n, n == 1 ? "" : "s", total);
    write_out(format_line(now, va::log::Level::Warn, "agent::logging", message), now);
  }

  void run_thread() {
    t_log_thread = true;
    std::vector<Line> batch;
    for (;;) {
      std::uint64_t untold_now = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty()) {
          ended = true;
          changed.notify_all();
          return;
        }
        batch.swap(queue);
      }
      write_batch(batch);
      batch.clear();
      {
        std::lock_guard lock(mutex);
        if (finished.load(std::memory_order_relaxed) >= untold_after) untold_now = std::exchange(untold, 0);
      }
      // Once the log takes records again: those it did not take, in one
      // record after the ones queued before them.
      if (untold_now > 0) tell_dropped(untold_now);
    }
  }
};

FileSink::FileSink(std::unique_ptr<RollingFileWriter> writer, Clock clock, std::size_t queue_bytes)
    : state_(std::make_shared<State>(std::move(writer), std::move(clock), queue_bytes)) {
  try {
    // The thread keeps the state: it may outlive the sink, held by the disk.
    std::thread([state = state_] { state->run_thread(); }).detach();
    state_->running = true;
  } catch (const std::system_error&) {
  }
}

FileSink::~FileSink() {
  (void)flush(kEndFlushBound, kLogEndCeiling);
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
  // A thread held by the disk ends by itself when (if) the disk answers.
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, kEndFlushBound, [&] { return state_->ended || !state_->running; });
}

bool FileSink::enabled(va::log::Level level, std::string_view target) const {
  return level_enabled(level, target);
}

void FileSink::write(const va::log::Record& record) {
  if (!level_enabled(record.level, record.target)) return;
  State& s = *state_;
  auto now = s.clock();
  std::string line = format_line(now, record.level, record.target, record.message);
  {
    std::unique_lock lock(s.mutex);
    auto fits = [&] { return line.size() <= s.capacity - s.bytes; };
    bool room = s.running && !s.closing && line.size() <= s.capacity;
    if (room && !fits()) {
      // A full queue: wait for room unless the thread is held by the disk.
      // Never on the thread itself (a record of its own failures): nobody
      // else makes room.
      room = false;
      while (!s.stalled && !t_log_thread) {
        if (s.held(SteadyClock::now(), kLogStallBound)) {
          s.stalled = true;
          s.changed.notify_all();
          break;
        }
        s.changed.wait_for(lock, kLogStallBound / 4, [&] { return fits() || s.stalled; });
        if (fits()) {
          room = true;
          break;
        }
      }
    }
    auto drop = [&] {
      if (s.untold++ == 0) s.untold_after = s.queued.load(std::memory_order_relaxed);
      s.dropped.fetch_add(1, std::memory_order_relaxed);
    };
    if (!room) {
      drop();
      return;
    }
    const std::size_t size = line.size();
    try {
      if (std::exchange(t_fail_queue_allocation, false)) throw std::bad_alloc();
      s.queue.push_back(State::Line{std::move(line), now});
    } catch (...) {
      // Out of memory. The failure goes its way (on a thread with no
      // handler, to the fatal failure's report, which ends the process),
      // but never with the lock held: without unwinding, nothing would
      // let it go, and every later record, and the end's flush, would wait
      // on it for ever.
      drop();
      lock.unlock();
      throw;
    }
    s.bytes += size;
    s.queued.fetch_add(1, std::memory_order_relaxed);
  }
  s.wake.notify_one();
}

bool FileSink::flush(std::chrono::milliseconds stall, std::chrono::milliseconds ceiling) {
  State& s = *state_;
  if (t_log_thread) return false;  // nobody else writes the queue out
  const auto deadline = SteadyClock::now() + ceiling;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.queued.load(std::memory_order_relaxed);
  for (;;) {
    if (s.finished.load(std::memory_order_relaxed) >= target) return true;
    const auto now = SteadyClock::now();
    if (!s.running || now >= deadline || s.held(now, stall)) return false;
    // Woken by progress; looks again at the stall within its bound.
    s.changed.wait_until(lock, std::min(deadline, now + stall));
  }
}

bool FileSink::settle_for_crash(std::chrono::milliseconds bound) noexcept {
  State& s = *state_;
  if (t_log_thread) return s.busy_since.load(std::memory_order_acquire) == 0;
  const std::uint64_t target = s.queued.load(std::memory_order_acquire);
  const auto deadline = SteadyClock::now() + bound;
  while (s.running && s.finished.load(std::memory_order_acquire) < target && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Half the bound: the thread may have begun its write a moment after the
  // wait began.
  return !s.held(SteadyClock::now(), bound / 2);
}

std::chrono::system_clock::time_point FileSink::now() const {
  return state_->clock();
}

bool FileSink::started() const {
  return state_->running;
}

std::uint64_t FileSink::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

RollingFileWriter& FileSink::writer() {
  return *state_->writer;
}

std::expected<std::shared_ptr<FileSink>, std::string> make_file_sink(const std::filesystem::path& folder,
                                                                     std::string_view log_name, Clock clock) {
  auto writer = RollingFileWriter::open(folder, std::string(log_name) + ".log", clock());
  if (!writer) return std::unexpected(writer.error());
  auto sink = std::make_shared<FileSink>(std::move(*writer), std::move(clock));
  if (!sink->started()) return std::unexpected(std::string("failed to start the log's writer thread"));
  return sink;
}

void fail_next_queue_allocation_for_test() {
  t_fail_queue_allocation = true;
}

bool flush_log(std::chrono::milliseconds stall) {
  FileSink* sink = installed_sink();
  return sink == nullptr || sink->flush(stall, kLogEndCeiling);
}

void init_logging(std::string_view log_name) {
  init_logging(log_name, [] { return std::chrono::system_clock::now(); });
}

void init_logging(std::string_view log_name, Clock clock) {
  auto sink = make_file_sink(logs_dir(), log_name, std::move(clock));
  if (!sink) panic("initializing rolling file appender failed: " + sink.error());
  if (g_installed.exchange(true) || va::log::current_sink() != nullptr) {
    panic(
        "failed to set global default subscriber: logging has already been set up in this "
        "process");
  }
  // Never destroyed: the crash path and the end reach it without a lock, and
  // its thread may be held by the disk when the process ends.
  g_file_sink.store(new std::shared_ptr<FileSink>(*sink), std::memory_order_release);
  va::log::set_sink(*sink);
  set_panic_record_writer(write_panic_record);
}

}  // namespace va::agent::logging
