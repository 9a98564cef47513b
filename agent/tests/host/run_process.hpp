// Runs a program with chosen arguments and environment and collects its
// standard output, standard error and wait status. Standard output or
// standard error can be a pseudo-terminal, so the program sees a console.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace va::test {

enum class Console { None, Stdout, Stderr };

struct ProcessResult {
  int status = -1;  // raw wait status
  bool timed_out = false;
  std::string out;
  std::string err;

  bool exited() const { return WIFEXITED(status); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

struct ProcessSpec {
  std::string path;
  std::vector<std::string> args;                          // after argv[0]
  std::optional<std::string> argv0;                       // default: path
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  Console console = Console::None;
  // Standard output is a pipe whose reading end is already closed.
  bool stdout_closed = false;
  std::chrono::milliseconds timeout{10000};
};

inline ProcessResult run_process(const ProcessSpec& spec) {
  // The environment: the current one with this run's changes. Colour
  // variables of the caller's terminal are removed so each test says
  // exactly what it wants.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) env.erase(name);
  for (const auto& [name, value] : spec.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{spec.argv0.value_or(spec.path)};
  arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_fds[2], err_fds[2];
  // For a console stream, [0] is the pty master and [1] the slave.
  auto make = [&](int(&fds)[2], bool console) {
    if (console) return ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0;
    return ::pipe(fds) == 0;
  };
  ProcessResult result;
  if (!make(out_fds, spec.console == Console::Stdout) || !make(err_fds, spec.console == Console::Stderr)) {
    return result;
  }

  if (spec.stdout_closed) {
    ::close(out_fds[0]);
    out_fds[0] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(out_fds[1], STDOUT_FILENO);
    ::dup2(err_fds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1], devnull}) {
      if (fd >= 0) ::close(fd);
    }
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::execve(spec.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fds[1]);
  ::close(err_fds[1]);

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = spec.stdout_closed ? 1 : 2;
  while (open_count > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of a pipe, or EIO from a pty master once the child is gone.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  ::waitpid(pid, &result.status, 0);
  return result;
}

}  // namespace va::test
