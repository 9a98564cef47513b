// A rig for lookups side by side with the system's resolver (`getent
// ahosts`): inside the private network and mount namespaces of
// resolv-conf-run.sh, the test writes /etc/resolv.conf and /etc/hosts (a file
// of its own bound over the system's), and a name server on 127.0.0.4 port 53
// answers from a table and writes down every name it is asked.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/tests/support/child.hpp"

namespace va::net::side_by_side {

inline std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

// Binds `address` port 53 for UDP and never reads (the caller closes it); -1
// on failure. A name server there takes queries and never answers.
inline int bind_udp_53(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// `addresses` as text, each once, in their order.
template <typename Addresses>
std::vector<std::string> texts(const Addresses& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (std::find(out.begin(), out.end(), a.to_string()) == out.end()) out.push_back(a.to_string());
  }
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What one lookup found: the addresses, sorted, as text (none when it
// failed), and the names the name server was asked, each once, in the order
// first asked.
struct Found {
  std::vector<std::string> addresses;
  std::vector<std::string> asked;
  friend bool operator==(const Found&, const Found&) = default;
};

inline std::string describe(const Found& f) {
  std::string out = "found {";
  for (const auto& a : f.addresses) out += " " + a;
  out += " } asked {";
  for (const auto& n : f.asked) out += " '" + n + "'";
  return out + " }";
}

class Rig {
 public:
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // The system's file again, for the next rig.
  ~Rig() {
    if (bound_) ::umount2("/etc/hosts", MNT_DETACH);
  }

  // Skips (returns false) outside the namespaces or without python3/getent.
  // `script` is the name server's (test_dns_server.py, or
  // shaped_dns_server.py for answers of other shapes).
  bool start(const std::vector<std::string>& table, const std::string& script = "test_dns_server.py") {
    const char* own = std::getenv("VA_RESOLV_CONF");
    if (!own || std::string(own) != "1") {
      skip_reason_ = "needs root, unshare -n -m (resolv-conf-run.sh)";
      return false;
    }
    if (!test::have_program("python3") || !test::have_program("getent")) {
      skip_reason_ = "python3 or getent missing";
      return false;
    }
    hosts_ = dir_.path() / "hosts";
    write_hosts("127.0.0.1 localhost\n::1 localhost\n");
    // The namespace's own mounts: the system's file is untouched outside.
    if (::mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      skip_reason_ = "cannot bind a hosts file over /etc/hosts";
      return false;
    }
    bound_ = true;
    log_ = dir_.path() / "queries.log";
    std::vector<std::string> argv = {test::python(), source_dir() + "/net/tests/dns/" + script, "--listen",
                                     "127.0.0.4:53", log_.string()};
    argv.insert(argv.end(), table.begin(), table.end());
    server_ = std::make_unique<test::Child>(argv, dir_.path() / "dns.out",
                                            test::Child::Options{.err = "/dev/null"});
    if (!server_->first_line()) {
      skip_reason_ = "test DNS server did not start";
      return false;
    }
    return true;
  }
  const std::string& skip_reason() const { return skip_reason_; }

  static void write_resolv_conf(const std::string& text) {
    std::ofstream out("/etc/resolv.conf", std::ios::trunc);
    out << text;
  }
  // Through the bound file: /etc/hosts is that file now.
  void write_hosts(const std::string& text) const {
    std::ofstream out(hosts_, std::ios::trunc);
    out << text;
  }

  // Forgets the names asked so far.
  void forget() const { std::ofstream(log_, std::ios::trunc); }

  // The names asked since the last `forget`, each once, in order; in lower
  // case, as name servers compare them.
  std::vector<std::string> asked() const {
    std::vector<std::string> names;
    std::istringstream in(test::read_file(log_));
    for (std::string line; std::getline(in, line);) {
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(names.begin(), names.end(), line) == names.end()) names.push_back(line);
    }
    return names;
  }
  // Every question asked since the last `forget` (A and AAAA apart).
  std::size_t questions() const {
    std::istringstream in(test::read_file(log_));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // What a lookup of ours found: the addresses of `result` (none when it
  // failed) and the names asked since the last `forget`.
  template <typename Result>
  Found found(const Result& result) const {
    Found f;
    if (result) f.addresses = sorted(texts(*result));
    f.asked = asked();
    return f;
  }

  // `host` looked up by `ours` and by the system's resolver, with
  // LOCALDOMAIN set to `localdomain` for both (unset when there is none, and
  // after): what ours found, then what the system's found.
  template <typename Ours>
  std::pair<Found, Found> both(const std::string& host, const std::optional<std::string>& localdomain,
                               Ours&& ours) const {
    std::map<std::string, std::string> env;
    if (localdomain) {
      ::setenv("LOCALDOMAIN", localdomain->c_str(), 1);
      env["LOCALDOMAIN"] = *localdomain;
    }
    Found mine = ours(host);
    Found theirs = system(host, env);
    ::unsetenv("LOCALDOMAIN");
    return {std::move(mine), std::move(theirs)};
  }

  // The system's resolver looks `name` up.
  Found system(const std::string& name, const std::map<std::string, std::string>& env = {}) const {
    Found found;
    found.addresses = system_order(name, env);
    std::sort(found.addresses.begin(), found.addresses.end());
    found.asked = asked();
    return found;
  }

  // The addresses the system's resolver gives for `name`, each once, in its
  // order (none when it fails).
  std::vector<std::string> system_order(const std::string& name,
                                        const std::map<std::string, std::string>& env = {}) const {
    forget();
    const auto out = dir_.path() / "getent.out";
    test::Child getent({"getent", "ahosts", name}, out, test::Child::Options{.env = env, .err = "/dev/null"});
    std::vector<std::string> addresses;
    if (getent.wait() == 0) {
      std::istringstream in(test::read_file(out));
      for (std::string line; std::getline(in, line);) {
        const std::string address = line.substr(0, line.find(' '));
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
          addresses.push_back(address);
      }
    }
    return addresses;
  }

  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::filesystem::path hosts_;
  std::filesystem::path log_;
  std::unique_ptr<test::Child> server_;
  std::string skip_reason_;
  bool bound_ = false;
};

}  // namespace va::net::side_by_side
