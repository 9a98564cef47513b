// Peers for the live tests: a child process started with posix_spawn whose
// output goes to a file, waited for by a line it prints, killed when the
// test ends; and a free loopback port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so that Peer can copy the environment of the test process into each child.
extern char** environ;

namespace va::net::live {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which is what
// output() returns before the child has written anything.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks the shell through `command -v`; true only when it exits with status 0.
inline bool has_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A temporary folder removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "va-net-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Peer {
 public:
  // The child's environment is this process's own, with `env` laid over it key by key, so a value
  // in `env` replaces an inherited one. Entries without '=' are dropped, and the map passes them
  // on sorted by key.
  Peer(std::vector<std::string> argv, const std::filesystem::path& out,
       std::map<std::string, std::string> env = {})
      : out_(out) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : all) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers point into env_strings and args, which must stay alive and unchanged until
    // posix_spawnp has returned.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output goes to `out`, truncated, and the dup2 that follows sends standard error to
    // the same file. The open must come first, or there is no descriptor 1 to copy.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked, whatever mask the spawning thread has. The flag
    // below is what makes posix_spawnp apply the mask.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // When the spawn fails, pid_ is -1, so started() is false and stop() does nothing.
    if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  // SIGKILL followed by a blocking waitpid reaps the child. Resetting pid_ makes a second call,
  // such as the one from the destructor, return at once.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string output() const { return slurp(out_); }

  // Waits until the output holds `needle` (or the child ended); the output.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls the output file every 20 ms and returns all of it once it holds `needle`. A child
    // found exited is reaped, and pid_ is cleared so that stop() never signals a reused pid.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto text = output();
      if (text.find(needle) != std::string::npos) return text;
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
  // Binding port 0 lets the kernel choose a port, which getsockname reads back. The socket is
  // closed at once, so another process may take the port before the caller uses it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace va::net::live
