#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/src/process/clone_child_linux.hpp"
#include "platform/src/process/path_search.hpp"
#include "platform/src/process/reaper.hpp"
#include "platform/src/process/spawn.hpp"

extern char** environ;

namespace va::platform {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Closes a descriptor on every path out of spawn_child.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A pipe whose ends lie above the standard descriptors (which the child
// replaces), both close-on-exec.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe(int read_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  std::pair<Fd, Fd> ends{Fd{fds[0]}, Fd{fds[1]}};
  for (Fd* end : {&ends.first, &ends.second}) {
    if (end->fd > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(last_error());
    ::close(std::exchange(end->fd, moved));
  }
  if (read_flags != 0 && ::fcntl(ends.first.fd, F_SETFL, read_flags) != 0)
    return std::unexpected(last_error());
  return ends;
}

// A stack for one child: below it a page that faults rather than let an
// overflow reach other memory.
struct Stack {
  void* base = nullptr;  // the mapping, guard page included
  std::size_t size = 0;
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The child's calls take a few hundred bytes of stack; the rest is margin.
constexpr std::size_t kStackBytes = 32 * 1024;

std::expected<Stack, std::error_code> map_stack() {
  const std::size_t size = kStackBytes + page_size();
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(last_error());
  if (::mprotect(base, page_size(), PROT_NONE) != 0) {
    auto ec = last_error();
    ::munmap(base, size);
    return std::unexpected(ec);
  }
  return Stack{base, size};
}

// Whether the process is in an uninterruptible wait (state D).
bool in_uninterruptible_wait(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  // The state follows the name, which ends at the last ')'.
  const std::string_view text(stat, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'D';
}

// One start whose child may still run in this process's memory: what it
// reads lives here until the kernel clears `in_memory` (the program is
// loaded, or the child has ended).
struct Start {
  std::atomic<std::uint32_t> in_memory{1};
  pid_t pid = -1;
  std::optional<std::chrono::steady_clock::time_point> given_up;
  std::vector<std::string> argv;
  std::vector<char*> args;
  std::vector<std::string> paths;
  std::vector<char*> candidates;
  std::vector<char*> env;
  Stack stack;
  detail::ChildPlan plan;

  bool loading() const { return in_memory.load(std::memory_order_acquire) != 0; }
  // Given up and still loading: its disk holds it once the kernel keeps it
  // in an uninterruptible wait, or a while after its SIGKILL (a killed child
  // that is not held ends within a few milliseconds).
  bool held(std::chrono::steady_clock::time_point now) const {
    if (!given_up || !loading()) return false;
    return now - *given_up >= kHeldAfter || in_uninterruptible_wait(pid);
  }
  static constexpr auto kHeldAfter = std::chrono::milliseconds(250);
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel clears a plain 32-bit word");

// The starts whose children may still use this process's memory, and
// stacks to use again.
struct Starts {
  std::mutex mutex;
  std::vector<std::unique_ptr<Start>> live;
  std::vector<Stack> spare;

  // Frees what the children no longer use. Under the lock.
  void sweep() {
    std::erase_if(live, [&](const std::unique_ptr<Start>& start) {
      if (start->loading()) return false;
      give_back(start->stack);
      return true;
    });
  }
  void give_back(Stack stack) {
    if (stack.base == nullptr) return;
    if (spare.size() < 16) {
      spare.push_back(stack);
    } else {
      ::munmap(stack.base, stack.size);
    }
  }
};

Starts& starts() {
  // Never destroyed: children may still run in this memory while the
  // process exits.
  static Starts* const all = new Starts();
  return *all;
}

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "start refused"; }
  std::string message(int value) const override {
    switch (static_cast<StartRefusal>(value)) {
      case StartRefusal::ProgramHeld: return "an earlier start of the program is still held by its disk";
      case StartRefusal::TooManyHeld: return "too many starts are held by their disks";
    }
    return "start refused";
  }
};

}  // namespace

const std::error_category& start_refusal_category() {
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(StartRefusal refusal) {
  return {static_cast<int>(refusal), start_refusal_category()};
}

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  auto start = std::make_unique<Start>();
  start->argv = request.argv;
  start->args.reserve(start->argv.size() + 1);
  for (auto& a : start->argv) start->args.push_back(a.data());
  start->args.push_back(nullptr);
  start->paths = detail::path_candidates(request.argv[0]);
  start->candidates.reserve(start->paths.size());
  for (auto& p : start->paths) start->candidates.push_back(p.data());
  // The array as it is now: a later setenv may move it, while the child
  // reads it in place.
  for (char** e = environ; e && *e; ++e) start->env.push_back(*e);
  start->env.push_back(nullptr);

  auto& all = starts();
  std::unique_lock lock(all.mutex);
  all.sweep();
  const auto now = std::chrono::steady_clock::now();
  std::size_t held = 0;
  bool program_held = false;
  for (const auto& other : all.live) {
    if (!other->held(now)) continue;
    ++held;
    program_held = program_held || other->argv[0] == request.argv[0];
  }
  if (program_held || held >= kHeldStartsLimit) {
    lock.unlock();
    child_reaper().count_refusal(program_held);
    return std::unexpected(
        make_error_code(program_held ? StartRefusal::ProgramHeld : StartRefusal::TooManyHeld));
  }
  if (all.spare.empty()) {
    auto stack = map_stack();
    if (!stack) return std::unexpected(stack.error());
    start->stack = *stack;
  } else {
    start->stack = all.spare.back();
    all.spare.pop_back();
  }
  lock.unlock();
  // The stack goes back on every path out where no child took it.
  struct StackBack {
    Starts& all;
    Start* start;
    ~StackBack() {
      if (start == nullptr) return;
      std::lock_guard relock(all.mutex);
      all.give_back(std::exchange(start->stack, Stack{}));
    }
  } stack_back{all, start.get()};

  auto out = make_pipe(0);
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe(0);
  if (!err) return std::unexpected(err.error());
  auto status = make_pipe(O_NONBLOCK);
  if (!status) return std::unexpected(status.error());
  start->plan = detail::ChildPlan{start->args.data(),       start->env.data(),   start->candidates.data(),
                                  start->candidates.size(), request.new_session, out->second.fd,
                                  err->second.fd,           status->second.fd};

  // Signals blocked around the clone: the child must not run one of the
  // agent's handlers before it has set them back to their defaults.
  sigset_t every;
  sigset_t previous;
  sigfillset(&every);
  ::pthread_sigmask(SIG_SETMASK, &every, &previous);
  int pidfd = -1;
  const pid_t pid = detail::clone_child(start->plan, static_cast<char*>(start->stack.base) + page_size(),
                                        start->stack.size - page_size(),
                                        reinterpret_cast<std::uint32_t*>(&start->in_memory), &pidfd);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(-pid, std::generic_category()));

  stack_back.start = nullptr;
  start->pid = pid;
  {
    std::lock_guard relock(all.mutex);
    all.live.push_back(std::move(start));
  }
  return SpawnedChild{pid, pidfd, out->first.release(), err->first.release(), status->first.release()};
}

void give_up_start(pid_t pid) {
  auto& all = starts();
  std::lock_guard lock(all.mutex);
  for (auto& start : all.live) {
    if (start->pid == pid && start->loading() && !start->given_up)
      start->given_up = std::chrono::steady_clock::now();
  }
}

StartCounts start_counts() {
  auto& all = starts();
  std::lock_guard lock(all.mutex);
  all.sweep();
  const auto now = std::chrono::steady_clock::now();
  StartCounts counts;
  counts.loading = all.live.size();
  for (const auto& start : all.live) counts.held += start->held(now);
  return counts;
}

std::expected<StartState, std::error_code> start_state(int start_fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(start_fd, &error, sizeof error);
    if (n == static_cast<ssize_t>(sizeof error))
      return std::unexpected(std::error_code(error, std::generic_category()));
    // The end of the pipe: closed by the load (or by the child's death).
    if (n >= 0) return StartState::Started;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return StartState::Pending;
    return std::unexpected(last_error());
  }
}

void kill_process_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::optional<int> reap_child(int pidfd) {
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace va::platform
