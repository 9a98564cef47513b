// Started by the spawn test as the hand-over would be: writes what it was
// given (arguments, PID, EXE, NOTIFY_SOCKET), its open descriptors, ignored
// and blocked signals, whether it leads its own session and where its
// standard streams go, one "key value" line each, to the file named by
// PROBE_REPORT.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("PROBE_REPORT");
  if (report == nullptr) return 2;
  std::string out;
  for (int i = 1; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string("<unset>");
  };
  out += "pid " + env("PID") + "\n";
  out += "exe " + env("EXE") + "\n";
  out += "notify " + env("NOTIFY_SOCKET") + "\n";
  out += "self " + std::to_string(::getpid()) + "\n";
  out += std::string("session_leader ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::string fds;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == ::dirfd(d)) continue;
      fds += name + ",";
    }
    ::closedir(d);
    out += "fds " + fds + "\n";
  }
  for (int fd = 0; fd < 3; ++fd) {
    char target[256] = {};
    ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out += "stream" + std::to_string(fd) + " " + target + "\n";
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) out += line + "\n";
  }
  std::ofstream(std::string(report) + ".tmp") << out;
  std::rename((std::string(report) + ".tmp").c_str(), report);
  return 0;
}
