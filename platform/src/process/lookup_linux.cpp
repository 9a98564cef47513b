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
#include <unordered_map>
#include <vector>

#include "platform/src/os/thread.hpp"
#include "platform/src/process/lookup.hpp"
#include "platform/src/process/mount_table.hpp"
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

// The child's exit codes besides an error number (below kDenied: those of
// certain() are), and the mark of a run in which a candidate was refused.
constexpr int kFound = 0;
constexpr int kUnknown = 255;
constexpr int kDenied = 64;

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

using Clock = std::chrono::steady_clock;

// The candidates of one disk that a look-up tries in a row, and what its
// child shares with the caller that waits for it. The child writes into the
// caller's memory only where its writes are seen (vfork); where they are
// not (a checker that makes the child a copy), the look-up's thread still
// answers from the child's exit.
struct Request {
  std::vector<std::string> candidates;
  DiskId disk = kUnknownDisk;
  std::chrono::milliseconds bound{};
  bool done = false;  // under the pool's lock
  int result = kUnknown;
  // Written by the child: when it began (CLOCK_MONOTONIC, ns) and, at its
  // end, its exit code.
  std::atomic<std::int64_t> started_ns{0};
  std::atomic<int> code{-1};

  // Begun and not answered within its bound, at `now`: its disk holds it.
  bool held(Clock::time_point now) const {
    const auto started = started_ns.load(std::memory_order_acquire);
    return !done && code.load(std::memory_order_acquire) < 0 && started != 0 &&
           now >= Clock::time_point(std::chrono::nanoseconds(started)) + bound;
  }
};

// The look-up's child: shares the memory of its thread, which waits for its
// end; it ends with kFound, kUnknown, or the last error of its candidates
// (with kDenied added when one of them was refused).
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
  if (code != kFound && code != kUnknown && denied) code |= kDenied;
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

// One look-up, on a look-up thread: the child's exit code. The file system
// is touched only by its child: a child the disk holds for good is left in
// the kernel, and the thread waits for it in a wait that the process's exit
// ends.
int look_up(Request& request) {
  std::vector<const char*> paths;
  paths.reserve(request.candidates.size());
  for (const auto& c : request.candidates) paths.push_back(c.c_str());
  const pid_t pid = start_child(paths.data(), paths.size(), &request);
  if (pid < 0) return kUnknown;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kUnknown;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kUnknown;
}

// The look-up threads: started as needed up to kProgramLookupThreads. Each
// disk has a lane: its look-ups are made one at a time, in turn, by
// whichever thread is free, so a disk that is slow or holds a look-up keeps
// one thread at most, and the look-ups of other disks go on beside it. A
// look-up for a disk that already holds one beyond its bound answers at
// once that it does not know. Never destroyed and never joined: a thread may
// be waiting for a child the disk holds when the process ends.
class Pool {
 public:
  // The child's exit code for `candidates`, all on `disk`, or kUnknown when
  // no answer came within `bound` of the child's start.
  int run(std::vector<std::string> candidates, DiskId disk, std::chrono::milliseconds bound) {
    auto request = std::make_shared<Request>();
    request->candidates = std::move(candidates);
    request->disk = disk;
    request->bound = bound;
    std::unique_lock lock(mutex_);
    const auto submitted = Clock::now();
    {
      Lane& lane = lanes_[disk];
      // Its disk holds a look-up already, so this one would wait behind it;
      // or no thread can come free.
      if ((lane.active && lane.active->held(submitted)) || every_thread_held(submitted)) {
        drop_if_idle(disk);
        return kUnknown;
      }
      lane.queue.push_back(request);
    }
    if (ready_lanes() > static_cast<std::size_t>(idle_) && threads_ < kProgramLookupThreads &&
        start_thread()) {
      ++threads_;
    } else {
      wake_.notify_one();
    }
    // The bound runs from the look-up's start: on a busy machine the thread
    // and its child may first wait for a processor (up to kStartBound), and
    // a child that has answered needs no more processor time of its thread.
    auto limit = submitted + std::min<Clock::duration>(bound, std::chrono::milliseconds(5));
    for (;;) {
      if (answered_.wait_until(lock, limit, [&] { return request->done; })) return request->result;
      if (const int code = request->code.load(std::memory_order_acquire); code >= 0) return code;
      const auto now = Clock::now();
      if (const auto started = request->started_ns.load(std::memory_order_acquire); started != 0) {
        limit = Clock::time_point(std::chrono::nanoseconds(started)) + bound;
        if (now < limit) continue;
        // Begun and not answered within the bound: held by the disk. The
        // lane stays busy with it until the disk answers.
        return kUnknown;
      }
      // Not begun: waiting for a processor, for the look-up before it on the
      // same disk, or for a thread. Given up when that look-up is held, when
      // every thread is held, or past the bound of a start.
      Lane& lane = lanes_[disk];
      const bool late = now - submitted >= kStartBound;
      if (lane.active == request) {
        // Taken by a thread whose child has not run yet.
        if (late) return kUnknown;
      } else if (late || (lane.active && lane.active->held(now)) || every_thread_held(now)) {
        std::erase(lane.queue, request);
        drop_if_idle(disk);
        return kUnknown;
      }
      limit = std::min(now + std::chrono::milliseconds(5), submitted + kStartBound);
    }
  }

 private:
  struct Lane {
    std::deque<std::shared_ptr<Request>> queue;
    std::shared_ptr<Request> active;
  };

  // Lanes with a look-up waiting and none under way. Under the lock.
  std::size_t ready_lanes() const {
    return static_cast<std::size_t>(std::count_if(lanes_.begin(), lanes_.end(), [](const auto& entry) {
      return !entry.second.active && !entry.second.queue.empty();
    }));
  }

  // Whether no thread can come free: as many as may be, each on a look-up
  // its disk holds. Under the lock.
  bool every_thread_held(Clock::time_point now) const {
    if (threads_ < kProgramLookupThreads || idle_ > 0) return false;
    const auto held = std::count_if(lanes_.begin(), lanes_.end(), [&](const auto& entry) {
      return entry.second.active && entry.second.active->held(now);
    });
    return held >= kProgramLookupThreads;
  }

  // A lane with nothing to do is kept for the next look-up of its disk,
  // unless many disks have been asked: then it goes.
  void drop_if_idle(DiskId disk) {
    if (lanes_.size() <= kKeptLanes) return;
    const auto at = lanes_.find(disk);
    if (at != lanes_.end() && !at->second.active && at->second.queue.empty()) lanes_.erase(at);
  }
  static constexpr std::size_t kKeptLanes = 16;

  bool start_thread() {
    // Every signal is left to the other threads; the look-up's child starts
    // with them all blocked too.
    return start_detached_thread(256 * 1024, &Pool::thread_main, this);
  }

  static void* thread_main(void* arg) {
    static_cast<Pool*>(arg)->serve();
    return nullptr;
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      Lane* lane = nullptr;
      wake_.wait(lock, [&] {
        for (auto& [disk, each] : lanes_) {
          if (!each.active && !each.queue.empty()) {
            lane = &each;
            return true;
          }
        }
        return false;
      });
      --idle_;
      std::shared_ptr<Request> request = std::move(lane->queue.front());
      lane->queue.pop_front();
      lane->active = request;
      lock.unlock();
      const int result = look_up(*request);
      lock.lock();
      request->result = result;
      request->done = true;
      lanes_[request->disk].active.reset();
      drop_if_idle(request->disk);
      answered_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::unordered_map<DiskId, Lane> lanes_;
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
    // The candidates in runs of one disk each, asked in the start's order:
    // a disk that does not answer holds only the look-ups that reach it.
    const auto candidates = detail::path_candidates(name);
    const auto disks = disks_of(candidates);
    int error = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < candidates.size();) {
      const DiskId disk = disks[i];
      std::vector<std::string> run{candidates[i]};
      for (++i; i < candidates.size() && disks[i] == disk; ++i) run.push_back(candidates[i]);
      const int code = pool().run(std::move(run), disk, bound);
      if (code == kFound) return {ProgramLookup::Answer::Found, {}};
      if (code == kUnknown) return {};
      error = code & ~kDenied;
      denied = denied || (code & kDenied) != 0;
      if (!detail::search_goes_on(error)) break;
    }
    if (denied && detail::search_goes_on(error)) error = EACCES;
    return {ProgramLookup::Answer::Missing, std::error_code(error, std::generic_category())};
  } catch (const std::exception&) {
    // No memory for the request, or no lock: the start will tell.
    return {};
  }
}

}  // namespace va::platform
