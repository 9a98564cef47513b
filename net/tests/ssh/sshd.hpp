// A real sshd for tests: its own configuration, host key and port on
// 127.0.0.1, and a test account with a password, created for the test and
// removed afterwards. Needs root and the OpenSSH server; tests skip without.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"

namespace va::net::testing {

// One account per test program: programs run in parallel, and each removes
// its account when it ends.
inline const std::string kSshUser = "va_ssh" + std::to_string(::getpid());
inline constexpr const char* kSshPassword = "Va-test-pass-1";

class Sshd {
 public:
  // Whether this machine can run the test server.
  static bool available() { return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/sshd"); }

  // Listens on each of `addresses` (of 127.0.0.0/8), on one port: a device
  // per address for the host-key table.
  explicit Sshd(std::vector<std::string> addresses = {"127.0.0.1"})
      : dir_(std::filesystem::temp_directory_path() / ("va-sshd-" + std::to_string(::getpid()))),
        addresses_(std::move(addresses)) {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories("/run/sshd");
    run("id " + kSshUser + " >/dev/null 2>&1 || useradd -M -d /tmp -s /bin/sh " + kSshUser);
    run("echo '" + kSshUser + ":" + kSshPassword + "' | chpasswd");
    port_ = test::free_port();
    new_host_key();
  }
  ~Sshd() {
    stop();
    run("userdel " + kSshUser + " >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return port_; }

  // A fresh host key: the next start presents a key never seen before.
  void new_host_key() {
    std::filesystem::remove(dir_ / "host_key");
    std::filesystem::remove(dir_ / "host_key.pub");
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string());
  }

  bool start() {
    std::ofstream config(dir_ / "sshd_config");
    config << "Port " << port_ << "\n";
    for (const auto& address : addresses_) config << "ListenAddress " << address << "\n";
    config << "HostKey " << (dir_ / "host_key").string() << "\n"
           << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
           << "UsePAM no\nPasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
           << "PermitRootLogin no\nStrictModes no\nMaxStartups 200\n"
           << "AllowUsers " << kSshUser << "\n";
    config.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string log = (dir_ / "sshd.log").string();
      std::string config = (dir_ / "sshd_config").string();
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts connections. A server that exits has failed; one
    // still starting on a busy machine is given up to a minute.
    for (int i = 0; i < 2400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log() const {
    std::ifstream in(dir_ / "sshd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
    }
  }

  std::filesystem::path dir_;
  std::vector<std::string> addresses_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace va::net::testing
