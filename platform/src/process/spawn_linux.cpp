#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/src/process/mount_table.hpp"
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

// What the child gives in place of an error when it has tried every
// candidate before one on a disk that holds its share of held starts.
constexpr int kDiskHeldCode = -1;

// One start whose child may still run in this process's memory: what it
// reads lives here until the kernel clears `in_memory` (the program is
// loaded, or the child has ended).
struct Start {
  std::atomic<std::uint32_t> in_memory{1};
  // The candidate the child tries (written by the child).
  std::atomic<std::uint32_t> trying{0};
  pid_t pid = -1;
  bool given_up = false;
  bool seen_held = false;
  std::vector<std::string> argv;
  std::vector<char*> args;
  std::vector<std::string> paths;
  std::vector<DiskId> disks;  // of each candidate
  std::vector<char*> candidates;
  std::vector<char*> env;
  Stack stack;
  detail::ChildPlan plan;

  bool loading() const { return in_memory.load(std::memory_order_acquire) != 0; }
  // Given up (its SIGKILL sent) and still loading: its disk holds it once
  // the kernel keeps it in an uninterruptible wait. Then it stays held until
  // it leaves this memory, which it does as soon as the wait ends, since the
  // SIGKILL waits for it. A killed child that is not in such a wait ends when
  // it next runs: on a machine short of processors it may take a while, and
  // is not held for that. Under the lock.
  bool held() {
    if (!given_up || !loading()) return false;
    if (!seen_held) seen_held = in_uninterruptible_wait(pid);
    return seen_held;
  }
  // The disk of the candidate the child was loading.
  DiskId held_on() const {
    if (disks.empty()) return kUnknownDisk;
    const std::size_t at = trying.load(std::memory_order_acquire);
    return disks[std::min(at, disks.size() - 1)];
  }
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "the child writes a plain 32-bit word");

// Held starts counted by the disk they are charged to: few disks ever hold
// any.
struct HeldTally {
  std::size_t held = 0;
  std::size_t most_on_one = 0;
  std::vector<std::pair<DiskId, std::size_t>> by_disk;

  void add(DiskId disk) {
    ++held;
    auto at = std::find_if(by_disk.begin(), by_disk.end(), [&](const auto& d) { return d.first == disk; });
    if (at == by_disk.end()) at = by_disk.insert(by_disk.end(), {disk, 0});
    most_on_one = std::max(most_on_one, ++at->second);
  }
  std::size_t on(DiskId disk) const {
    const auto at =
        std::find_if(by_disk.begin(), by_disk.end(), [&](const auto& d) { return d.first == disk; });
    return at == by_disk.end() ? 0 : at->second;
  }
};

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
      case StartRefusal::DiskHeld: return "the program's disk holds the most starts kept for one disk";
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
  start->disks = disks_of(start->paths);
  // The array as it is now: a later setenv may move it, while the child
  // reads it in place.
  for (char** e = environ; e && *e; ++e) start->env.push_back(*e);
  start->env.push_back(nullptr);

  auto& all = starts();
  std::unique_lock lock(all.mutex);
  all.sweep();
  HeldTally tally;
  bool program_held = false;
  for (const auto& other : all.live) {
    if (!other->held()) continue;
    tally.add(other->held_on());
    program_held = program_held || other->argv[0] == request.argv[0];
  }
  // The candidates the child may try: those before the first on a disk
  // that holds its share.
  std::size_t allowed = start->paths.size();
  if (tally.most_on_one >= kHeldStartsPerDisk) {
    for (std::size_t i = 0; i < allowed; ++i) {
      if (tally.on(start->disks[i]) >= kHeldStartsPerDisk) allowed = i;
    }
  }
  std::optional<StartRefusal> refusal;
  if (program_held) {
    refusal = StartRefusal::ProgramHeld;
  } else if (tally.held >= kHeldStartsLimit) {
    refusal = StartRefusal::TooManyHeld;
  } else if (allowed == 0) {
    refusal = StartRefusal::DiskHeld;
  }
  if (refusal) {
    lock.unlock();
    child_reaper().count_refusal(*refusal);
    return std::unexpected(make_error_code(*refusal));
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
  start->plan = detail::ChildPlan{start->args.data(),
                                  start->env.data(),
                                  start->candidates.data(),
                                  allowed,
                                  request.new_session,
                                  out->second.fd,
                                  err->second.fd,
                                  status->second.fd,
                                  reinterpret_cast<std::uint32_t*>(&start->trying),
                                  allowed < start->paths.size() ? kDiskHeldCode : 0};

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
    if (start->pid == pid && start->loading()) start->given_up = true;
  }
}

StartCounts start_counts() {
  auto& all = starts();
  std::lock_guard lock(all.mutex);
  all.sweep();
  HeldTally tally;
  for (const auto& start : all.live) {
    if (start->held()) tally.add(start->held_on());
  }
  return StartCounts{all.live.size(), tally.held, tally.most_on_one};
}

std::expected<StartState, std::error_code> start_state(int start_fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(start_fd, &error, sizeof error);
    if (n == static_cast<ssize_t>(sizeof error)) {
      if (error == kDiskHeldCode) {
        child_reaper().count_refusal(StartRefusal::DiskHeld);
        return std::unexpected(make_error_code(StartRefusal::DiskHeld));
      }
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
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
