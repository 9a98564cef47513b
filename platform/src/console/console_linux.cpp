#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "platform/src/console/console.hpp"
#include "platform/src/os/thread.hpp"

namespace va::platform {
namespace {

using namespace std::chrono_literals;

struct Line {
  console::Stream stream;
  std::string text;
};

// Made once and never destroyed: the thread may be blocked in a write when
// the process ends, and must never find its state gone.
struct State {
  std::mutex mutex;
  std::condition_variable wake;  // a line queued
  std::condition_variable done;  // a line written or dropped
  std::deque<Line> queue;        // the front is the line being written
  std::size_t bytes = 0;
  std::uint64_t queued = 0;    // lines taken since the start
  std::uint64_t finished = 0;  // of those, written or dropped
  bool running = false;
  // Set at the end once the flush has given up: the lines left are counted
  // dropped, and the thread begins no further write.
  std::atomic<bool> closed{false};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Waits until `fd` takes a write, telling dropped lines once a second
// meanwhile: a write begun on a full stream would keep the thread from
// telling them until a reader comes.
void wait_for_room(int fd) {
  while (!state().closed.load(std::memory_order_acquire)) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, 1000);
    if (n > 0 || (n < 0 && errno != EINTR)) return;  // ready, or a state the write will tell
    if (n == 0) console::report_dropped();
  }
}

// The whole line, with plain writes: a stream that takes part of it gets the
// rest next, so it never meets another line of ours halfway. False when the
// stream refuses it (the reader gone, the file system full).
bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    wait_for_room(fd);
    if (state().closed.load(std::memory_order_acquire)) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

void* run_writer(void*) {
  State& s = state();
  bool untold = false;
  for (;;) {
    std::unique_lock lock(s.mutex);
    if (s.queue.empty()) {
      // Dropped lines not told yet (their second was taken) are told once
      // their second has passed, even if no line comes.
      if (untold) {
        s.wake.wait_for(lock, 1s, [&] { return !s.queue.empty(); });
      } else {
        s.wake.wait(lock, [&] { return !s.queue.empty(); });
      }
      if (s.queue.empty()) {
        lock.unlock();
        untold = console::report_dropped();
        continue;
      }
    }
    const console::Stream stream = s.queue.front().stream;
    const std::string_view text = s.queue.front().text;  // stays put until popped
    lock.unlock();
    const bool written = write_whole(stream == console::Stream::Out ? STDOUT_FILENO : STDERR_FILENO, text);
    lock.lock();
    if (s.closed.load(std::memory_order_relaxed)) return nullptr;  // counted by the flush
    s.bytes -= s.queue.front().text.size();
    s.queue.pop_front();
    ++s.finished;
    lock.unlock();
    s.done.notify_all();
    // Outside the lock: the count's record goes to the log, whose own
    // failures may come back here as a line.
    if (!written) console::count_dropped(stream);
    untold = console::report_dropped();
  }
  return nullptr;
}

bool start_thread() {
  // Every signal is left to the other threads; a write to a pipe whose
  // reader has gone leaves its SIGPIPE pending here, harmless.
  return platform::start_detached_thread(256 * 1024, run_writer, nullptr);
}

}  // namespace

void start_console_writer() {
  State& s = state();
  {
    static std::once_flag once;
    std::call_once(once, [&] {
      const bool started = start_thread();
      std::lock_guard lock(s.mutex);
      s.running = started;
    });
  }
  console::set_writer(&write_console_line);
}

bool write_console_line(console::Stream stream, std::string_view text) {
  State& s = state();
  // A line that finds no memory is refused like one that finds no room, and
  // never with the lock held: a fatal failure's report comes here too, and
  // the end's flush takes the lock.
  try {
    Line line{stream, std::string(text)};
    std::lock_guard lock(s.mutex);
    if (!s.running || s.closed.load(std::memory_order_relaxed) ||
        text.size() > kConsoleQueueBytes - s.bytes) {
      return false;
    }
    s.queue.push_back(std::move(line));
    s.bytes += text.size();
    ++s.queued;
  } catch (const std::bad_alloc&) {
    return false;
  }
  s.wake.notify_one();
  return true;
}

bool flush_console_writer(std::chrono::milliseconds bound) {
  State& s = state();
  bool all;
  std::uint64_t left[2] = {0, 0};
  {
    std::unique_lock lock(s.mutex);
    if (s.closed.load(std::memory_order_relaxed)) return false;  // counted by the flush that closed it
    const std::uint64_t target = s.queued;
    all = s.done.wait_for(lock, bound, [&] { return s.finished >= target; });
    if (!all) {
      // The process ends: what the stream has not taken by now never
      // arrives, and is told with the rest.
      s.closed.store(true, std::memory_order_release);
      for (const Line& line : s.queue) ++left[line.stream == console::Stream::Out ? 0 : 1];
    }
  }
  console::count_dropped(console::Stream::Out, left[0]);
  console::count_dropped(console::Stream::Err, left[1]);
  console::report_dropped(true);
  return all;
}

}  // namespace va::platform
