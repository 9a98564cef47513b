#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/src/os/thread.hpp"
#include "platform/src/process/lookup.hpp"
#include "platform/src/process/path_search.hpp"

namespace va::platform {

namespace {

// Errors of a candidate that its load would meet for certain: those of
// finding the file (the load walks the same path) and of a file that may
// not be run. Any other (an I/O error, say) leaves the answer to the start.
bool certain(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG: return true;
    default: return false;
  }
}

// How long a caller waits for a look-up to begin: its thread and its child
// may wait that long for a processor on a machine that is very busy.
constexpr std::chrono::seconds kStartBound{1};

// The child's exit codes besides an error number.
constexpr int kFound = 0;
constexpr int kUnknown = 255;

// What the load of `path` would meet before running anything: 0 when it
// would load the file. Plain system calls: this runs in the look-up's child.
__attribute__((no_sanitize("address", "thread", "undefined"))) int check_candidate(const char* path) {
  struct statx st {};
  if (::syscall(SYS_statx, AT_FDCWD, path, 0, STATX_TYPE, &st) != 0) return errno;
  // A folder, a device or a pipe is refused by the load as not runnable.
  if (!S_ISREG(st.stx_mode)) return EACCES;
  // Execute permission for the ids the load uses (and none on a file system
  // mounted without it).
  if (::syscall(SYS_faccessat2, AT_FDCWD, path, X_OK, AT_EACCESS) == 0) return 0;
  if (errno != ENOSYS) return errno;
  return ::syscall(SYS_faccessat, AT_FDCWD, path, X_OK) == 0 ? 0 : errno;
}

// What a look-up's child shares with the caller that waits for it. The child
// writes into the caller's memory only where its writes are seen (vfork);
// where they are not (a checker that makes the child a copy), the look-up's
// thread still answers from the child's exit.
struct Request {
  std::vector<std::string> candidates;
  bool done = false;  // under the pool's lock
  ProgramLookup result;
  // Written by the child: when it began (CLOCK_MONOTONIC, ns) and, at its
  // end, its exit code.
  std::atomic<std::int64_t> started_ns{0};
  std::atomic<int> code{-1};
};

ProgramLookup answer_of(int code) {
  if (code == kFound) return {ProgramLookup::Answer::Found, {}};
  if (code == kUnknown) return {};
  return {ProgramLookup::Answer::Missing, std::error_code(code, std::generic_category())};
}

// The look-up's child: shares the memory of its thread, which waits for its
// end; it ends with kFound, kUnknown or the error the start would fail with.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void look_up_in_child(
    const char* const* paths, std::size_t count, Request* shared) {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  shared->started_ns.store(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec, std::memory_order_release);
  // The copy of the agent's descriptors goes at once: a child the disk holds
  // keeps none of them open.
  ::syscall(SYS_close_range, 0u, ~0u, 0u);
  int code = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < count; ++i) {
    const int error = check_candidate(paths[i]);
    if (error == 0) {
      code = kFound;
      break;
    }
    if (!certain(error)) {
      code = kUnknown;
      break;
    }
    code = error;
    if (!detail::search_goes_on(error)) break;
    denied = denied || error == EACCES;
  }
  if (code != kFound && code != kUnknown && denied && detail::search_goes_on(code)) code = EACCES;
  shared->code.store(code, std::memory_order_release);
  // Not `_exit`: a sanitizer's exit hook must not run in a child that shares
  // the agent's memory.
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

// Makes the look-up's child: it shares this thread's memory (and stack),
// and the thread waits until it has ended (vfork).
pid_t start_child(const char* const* paths, std::size_t count, Request* shared) {
  const pid_t pid = ::vfork();
  if (pid == 0) look_up_in_child(paths, count, shared);
  return pid;
}

// One look-up, on a look-up thread. The file system is touched only by its
// child: a child the disk holds for good is left in the kernel, and the
// thread waits for it in a wait that the process's exit ends.
ProgramLookup look_up(Request& request) {
  std::vector<const char*> paths;
  paths.reserve(request.candidates.size());
  for (const auto& c : request.candidates) paths.push_back(c.c_str());
  const pid_t pid = start_child(paths.data(), paths.size(), &request);
  if (pid < 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (!WIFEXITED(status)) return {};
  return answer_of(WEXITSTATUS(status));
}

// The look-up threads: started as needed up to kProgramLookupThreads, each
// taking one request at a time. Never destroyed and never joined: a thread
// may be waiting for a child the disk holds when the process ends.
class Pool {
 public:
  ProgramLookup run(std::vector<std::string> candidates, std::chrono::milliseconds bound) {
    auto request = std::make_shared<Request>();
    request->candidates = std::move(candidates);
    std::unique_lock lock(mutex_);
    if (idle_ > 0) {
      --idle_;
      queue_.push_back(request);
      wake_.notify_one();
    } else if (threads_ < kProgramLookupThreads && start_thread(request)) {
      ++threads_;
    } else {
      // Every thread is held (by a disk that does not answer).
      return {};
    }
    // The bound runs from the look-up's start: on a busy machine the thread
    // and its child may first wait for a processor (up to kStartBound), and
    // a child that has answered needs no more processor time of its thread.
    using Clock = std::chrono::steady_clock;
    const auto submitted = Clock::now();
    auto limit = submitted + bound;
    for (;;) {
      if (answered_.wait_until(lock, limit, [&] { return request->done; })) return request->result;
      if (const int code = request->code.load(std::memory_order_acquire); code >= 0) return answer_of(code);
      const auto now = Clock::now();
      if (const auto started = request->started_ns.load(std::memory_order_acquire); started != 0) {
        limit = Clock::time_point(std::chrono::nanoseconds(started)) + bound;
        if (now < limit) continue;
        // Begun and not answered within the bound: held by the disk.
        return {};
      }
      if (now - submitted >= kStartBound) return {};
      limit = std::min(now + std::chrono::milliseconds(5), submitted + kStartBound);
    }
  }

 private:
  struct Start {
    Pool* pool;
    std::shared_ptr<Request> first;
  };

  bool start_thread(const std::shared_ptr<Request>& first) {
    auto* start = new Start{this, first};
    // Every signal is left to the other threads; the look-up's child starts
    // with them all blocked too.
    const bool started = start_detached_thread(256 * 1024, &Pool::thread_main, start);
    if (!started) delete start;
    return started;
  }

  static void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    start->pool->serve(std::move(start->first));
    return nullptr;
  }

  [[noreturn]] void serve(std::shared_ptr<Request> request) {
    for (;;) {
      ProgramLookup result = look_up(*request);
      std::unique_lock lock(mutex_);
      request->result = result;
      request->done = true;
      answered_.notify_all();
      // The caller may have given up: the request may end here.
      request.reset();
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      request = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Request>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

Pool& pool() {
  static Pool* const shared = new Pool();
  return *shared;
}

}  // namespace

ProgramLookup look_up_program(const std::string& name, std::chrono::milliseconds bound) {
  // The start refuses an empty name as no such program, before any search.
  if (name.empty())
    return {ProgramLookup::Answer::Missing, std::make_error_code(std::errc::no_such_file_or_directory)};
  try {
    return pool().run(detail::path_candidates(name), bound);
  } catch (const std::exception&) {
    // No memory for the request, or no lock: the start will tell.
    return {};
  }
}

}  // namespace va::platform
