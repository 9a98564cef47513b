#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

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

// Everything the child needs, made before the fork: after it, in a process
// of many threads, the child may only make system calls (no allocation, no
// lock).
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The paths to try in turn: the program itself when its name has a slash,
  // else the name in each folder of PATH.
  const std::vector<char*>* candidates = nullptr;
  bool new_session = false;
  int out = -1;
  int err = -1;
  int status = -1;  // the write end of the start's pipe
  int max_fd = 0;   // for closing descriptors where close_range is missing
};

// Whether a failed load of one candidate lets the search go on to the next,
// as a PATH search by the C library does.
bool try_next(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
    case EACCES: return true;
    default: return false;
  }
}

[[noreturn]] void fail_child(int status, int error) {
  // A write of a few bytes to an empty pipe neither waits nor splits.
  [[maybe_unused]] auto n = ::write(status, &error, sizeof error);
  ::_exit(127);
}

// Closes `first` to `last` (-1: every descriptor from `first` on).
void close_descriptors(int first, int last, int max_fd) {
  if (last >= 0 && first > last) return;
  const unsigned top = last < 0 ? ~0u : static_cast<unsigned>(last);
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), top, 0u) == 0) return;
  const int end = last < 0 ? max_fd : std::min(last, max_fd);
  for (int fd = first; fd <= end; ++fd) ::close(fd);
}

// The child: system calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // The agent's handlers and ignored signals (SIGPIPE) are its own; the
  // program starts with every signal at its default. The signals stay
  // blocked (as the parent blocked them for the fork) until the load.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);

  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail_child(plan.status, errno);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) fail_child(plan.status, errno);
  if (null != STDIN_FILENO) {
    if (::dup2(null, STDIN_FILENO) < 0) fail_child(plan.status, errno);
    // One of the standard descriptors is replaced next anyway.
    if (null > STDERR_FILENO) ::close(null);
  }
  if (::dup2(plan.out, STDOUT_FILENO) < 0 || ::dup2(plan.err, STDERR_FILENO) < 0)
    fail_child(plan.status, errno);
  // Whatever the agent has open (sockets, the event cache, log files, the
  // pipes of other children) stays out of the program, also descriptors
  // opened without close-on-exec. The start's pipe closes with the load.
  close_descriptors(STDERR_FILENO + 1, plan.status - 1, plan.max_fd);
  close_descriptors(plan.status + 1, -1, plan.max_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (char* path : *plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    error = errno;
    if (!try_next(error)) break;
    denied = denied || error == EACCES;
  }
  if (denied && try_next(error)) error = EACCES;
  fail_child(plan.status, error);
}

// The paths a start tries, made in the parent (the child may not allocate).
std::vector<std::string> candidates_of(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto out = make_pipe(0);
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe(0);
  if (!err) return std::unexpected(err.error());
  auto status = make_pipe(O_NONBLOCK);
  if (!status) return std::unexpected(status.error());

  std::vector<char*> args;
  args.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> paths = candidates_of(request.argv[0]);
  std::vector<char*> candidates;
  candidates.reserve(paths.size());
  for (auto& p : paths) candidates.push_back(p.data());
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                         : 65535;
  const ChildPlan plan{args.data(),    environ,        &candidates,       request.new_session,
                       out->second.fd, err->second.fd, status->second.fd, max_fd};

  // Signals blocked around the fork: the child must not run one of the
  // agent's handlers before it has set them back to their defaults.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(std::error_code(fork_error, std::generic_category()));

  // The child is not reaped until we wait for it, so its pid stays valid.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    auto ec = last_error();
    kill_process_group(pid);
    // Reaped without waiting here: even a killed program may take long to end.
    child_reaper().adopt(pid, -1);
    return std::unexpected(ec);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return SpawnedChild{pid, pidfd, out->first.release(), err->first.release(), status->first.release()};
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
