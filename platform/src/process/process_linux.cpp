#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "platform/src/process/process.hpp"

extern char** environ;

namespace va::platform {
namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// Spawn attributes and file actions released together.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A clean start: every signal at its default (this process ignores
  // SIGPIPE, and that would be inherited) and nothing blocked; `flags` adds
  // to that.
  void clean_signals(short flags) {
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::expected<void, std::error_code> spawn_detached(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const DetachedOptions& options) {
  std::set<std::string> drop(options.remove_env.begin(), options.remove_env.end());
  for (const auto& [name, value] : options.set_env) drop.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (drop.contains(std::string(kv.substr(0, eq)))) continue;
    env.emplace_back(kv);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  std::vector<std::string> argv = args;
  auto envp = pointers(env);
  auto argp = pointers(argv);

  SpawnSetup setup;
  // A session of its own, so that the stop of this process's group does
  // not reach it.
  setup.clean_signals(POSIX_SPAWN_SETSID);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  // Reaped when it ends, without anyone waiting for it here.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<ProgramOutput, std::error_code> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(errno_code(EINVAL));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  setup.clean_signals(0);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &setup.actions, &setup.attr, argp.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(errno_code(rc));
  }
  ProgramOutput out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (out.output.size() < (1u << 20)) out.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return out;
}

namespace {

// The fields of /proc/<pid>/stat after the process name, which may hold
// anything, parentheses and blanks included, and so ends at the last ')'.
// Empty when there is no such process.
std::string stat_fields(long long pid) {
  if (pid <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return {};
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return stat.substr(close + 2);
}

// A process that has ended but was not reaped yet counts as ended.
bool live_state(const std::string& fields) {
  if (fields.empty()) return false;
  char state = fields[0];
  return state != 'Z' && state != 'X' && state != 'x';
}

// The start time, the 22nd field of the line (the 20th after the name).
std::optional<unsigned long long> start_time_of(const std::string& fields) {
  std::size_t at = 0;
  for (int skip = 0; skip < 19; ++skip) {
    at = fields.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  unsigned long long value = 0;
  const char* first = fields.data() + at;
  const char* last = fields.data() + fields.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || (end != last && *end != ' ')) return std::nullopt;
  return value;
}

}  // namespace

bool process_running(long long pid) {
  return live_state(stat_fields(pid));
}

std::optional<ProcessIdentity> identify_process(long long pid) {
  auto fields = stat_fields(pid);
  if (!live_state(fields)) return std::nullopt;
  auto start = start_time_of(fields);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start};
}

bool process_running(const ProcessIdentity& process) {
  auto now = identify_process(process.pid);
  return now && *now == process;
}

}  // namespace va::platform
