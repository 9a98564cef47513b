/*
 * Helpers for tests that start programs and inspect the system: spawning a child whose output goes
 * to files, polling that output and its exit, reading /proc for process states, memory figures and
 * the system call a thread is blocked in, and handing out loopback ports and temporary folders. A
 * Child keeps two pieces of state, pid_ and status_. Once status_ holds a value the process has
 * been reaped, and signal, stop and reaped all check it first, so a pid the system may already
 * have reused is never signalled or waited on again. The timed waits poll every 20 ms, and the
 * destructor always ends with a blocking kill-and-reap.
 */
#include "platform/tests/support/child.hpp"
#include <sys/resource.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace va::test {

// A file that cannot be opened leaves the stream with nothing to copy, so the result is an empty
// string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<long> status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    // atol skips the whitespace after the colon and stops at the unit, so "VmRSS:\t  1234 kB"
    // gives 1234; the colon in the prefix keeps "VmRSS" from matching a longer field name.
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return std::nullopt;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // This overload takes no error_code, so a missing or unreadable folder throws instead of
  // returning an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string crash_line(const std::string& output) {
  static constexpr std::string_view kMarks[] = {"PANIC",     "fatal signal", "Sanitizer",
                                                "corrupted", "double free",  "runtime error:"};
  std::istringstream lines(output);
  // The first line that holds any of the marks wins, so the result follows the order of the lines,
  // not the order of the marks.
  for (std::string line; std::getline(lines, line);) {
    for (auto mark : kMarks) {
      if (line.find(mark) != std::string::npos) return line;
    }
  }
  return {};
}

std::vector<ProcessStat> process_table() {
  std::vector<ProcessStat> out;
  std::error_code ec;
  // With the error_code overload, an unreadable /proc ends the loop instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only all-digit entries are processes, so "self" and "cpuinfo" are skipped; this also keeps
    // stoi below from meeting letters.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended in the meantime yields an empty text, which has no ')' and is skipped.
    const std::string stat = read_file(entry.path() / "stat");
    // The state follows the name, which ends at the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " leaves the stream at the state letter; for "42 (a) b) S 1 42 ..." the last ')'
    // follows "b", and the stream reads S, 1, 42.
    std::istringstream rest(stat.substr(close + 2));
    ProcessStat process;
    process.pid = std::stoi(name);
    // The entry is kept only when the state, the parent and the group all parse.
    if (rest >> process.state >> process.parent >> process.group) out.push_back(process);
  }
  return out;
}

bool blocked_on(pid_t pid, const std::filesystem::path& path) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // A descriptor's link names the file without symbolic links.
  auto real = std::filesystem::weakly_canonical(path, ec);
  // If the path cannot be resolved, it is compared exactly as given.
  if (ec) real = path;
  // If the process is gone, the iteration fails into ec and the function returns false.
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    // "<number> <arg1> ... <arg6> <stack> <pc>" while blocked; "running" or
    // "-1 ..." otherwise.
    std::istringstream call(read_file(task.path() / "syscall"));
    long number = -1;
    unsigned long arg1 = 0, arg2 = 0;
    // The arguments are printed in hex with a 0x prefix. A thread that is "running" fails the read
    // of the number and is skipped.
    if (!(call >> number >> std::hex >> arg1 >> arg2)) continue;
    if (number == SYS_read || number == SYS_write) {
      std::error_code link_ec;
      // For read and write, the first argument is the descriptor, so its /proc link is compared
      // with the resolved path.
      auto target = std::filesystem::read_symlink(proc / "fd" / std::to_string(arg1), link_ec);
      if (!link_ec && target == real) return true;
    } else if (number == SYS_openat) {
      // The name the call was given, read from the process's memory.
      std::ifstream mem(proc / "mem", std::ios::binary);
      // Reading one byte past the name also takes in its terminator, so for "/tmp/a" a call on
      // "/tmp/ab" shows 'b' where '\0' is expected and does not match.
      std::string name(path.native().size() + 1, '\0');
      // For openat, the second argument is the address of the name in the target's memory. A
      // memory file that cannot be read, or an address that cannot be reached, skips the thread.
      if (!mem.seekg(static_cast<std::streamoff>(arg2)) || !mem.read(name.data(), std::ssize(name))) continue;
      // This compares the name as the program passed it, not a resolved one.
      if (name == path.native() + '\0') return true;
    }
  }
  return false;
}

bool have_program(const std::string& name) {
  // A name containing a slash is a path, tested only for execute permission; any other name is
  // looked up in PATH by the shell's command -v, whose status is 0 only when it is found.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

namespace {

// Binding to port 0 makes the kernel choose the port. Closing the socket at once frees the port,
// but another process may take it before the test binds it.
uint16_t free_port_of(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// The backlog of 16 lets the kernel complete connections that are never accepted. SOCK_CLOEXEC
// keeps spawned children from inheriting the listener. If any step fails, port stays 0.
SilentListener::SilentListener() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd >= 0) ::close(fd);
}

uint16_t free_port() {
  return free_port_of(SOCK_STREAM);
}

uint16_t free_udp_port() {
  return free_port_of(SOCK_DGRAM);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "va-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Child::Child(std::vector<std::string> argv, std::filesystem::path out, Options options)
    : out_(std::move(out)), err_(std::move(options.err)) {
  // The environment is collected into a map so that options.env replaces an inherited value of the
  // same name; entries without '=' are dropped, and the child sees the variables sorted by name.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) all[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and args point into env_strings and argv, which are not resized afterwards and stay alive
  // past the spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in order in the child. Standard output must be opened on descriptor 1 before
  // standard error is duplicated from it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err_.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask together with POSIX_SPAWN_SETSIGMASK starts the child with nothing blocked,
  // whatever the calling thread blocks.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // A process group of 0 makes the child the leader of a new group, whose id is the child's own
    // pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawnp returns an error number rather than setting pid_, so a failure is marked with -1;
  // started() then reports false, and signal, stop and reaped do nothing.
  if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Child::~Child() {
  stop();
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Child::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  reaped(true);
}

bool Child::reaped(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and -1 on error; in both cases
  // status_ stays empty.
  if (::waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The child is polled at least once, even when the limit is 0, and status_ stays empty if the
  // time runs out first.
  while (!reaped(false) && std::chrono::steady_clock::now() <= until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Child::wait() {
  // This returns -1 when no child was started or waitpid fails.
  if (!reaped(true)) return -1;
  return *status_;
}

std::optional<std::string> Child::first_line(std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The whole file is read again on every round. A partial line without a line feed is never
  // returned, and a child that has ended still keeps this loop waiting until the limit.
  while (std::chrono::steady_clock::now() < until) {
    auto text = out();
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<std::string> Child::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = out();
    // The output is checked before the exit, so a child that wrote the needle and then ended still
    // counts as found.
    if (text.find(needle) != std::string::npos) return text;
    if (reaped(false)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed separately. For example, 1.6 s of user time and 0.5 s of
  // system time give 1 + 1,100,000 / 1e6 = 2.1.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace va::test
