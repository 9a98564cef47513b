// A private snmpd for live tests and benchmarks: started on 127.0.0.1 and
// [::1] on a free port with its own configuration in a temporary folder (the
// communities "public" and "other", fixed system texts, and a pass_persist
// table under 1.3.6.1.4.1.99999 served from a JSON file the test rewrites),
// stopped with the object. Extra configuration lines (SNMPv3 users, for
// instance) may be appended. Also runs the reference command-line tools.
// SuiteSnmpd shares one such agent among the tests of a suite; V3Account
// writes the configuration and tool flags of SNMPv3 users.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tests/support/child.hpp"

namespace va::snmp::testing {

inline bool snmpd_available() {
  return test::have_program("/usr/sbin/snmpd") && test::have_program("/usr/bin/snmpget") &&
         test::have_program("/usr/bin/python3");
}

// Output of a shell command (standard output only).
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Table entries: OID text -> (pass_persist type, value text).
using TableData = std::map<std::string, std::pair<std::string, std::string>>;

class Snmpd {
 public:
  explicit Snmpd(const TableData& table, const std::string& extra_config = "") {
    dir_ = std::filesystem::temp_directory_path() /
           ("va-snmpd-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    write_table(table);
    port_ = test::free_udp_port();
    const char* source = std::getenv("VA_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/snmp/tests/support/table_agent.py";
    std::ofstream conf(dir_ / "snmpd.conf");
    conf << "rocommunity public 127.0.0.1\n"
         << "rocommunity6 public ::1\n"
         << "rocommunity other 127.0.0.1\n"
         << "sysName fixture-host\n"
         << "sysContact ops@example.invalid\n"
         << "sysLocation test bench\n"
         << "sysServices 72\n"
         << "pass_persist .1.3.6.1.4.1.99999 /usr/bin/python3 " << script << " "
         << (dir_ / "table.json").string() << "\n"
         << extra_config;
    conf.close();
    const std::string listen =
        "udp:127.0.0.1:" + std::to_string(port_) + ",udp6:[::1]:" + std::to_string(port_);
    const std::string persistent = (dir_ / "persist").string();
    std::filesystem::create_directories(persistent);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
      ::setenv("SNMP_PERSISTENT_DIR", persistent.c_str(), 1);
      ::setenv("MIBS", "", 1);
      const std::string conf_path = (dir_ / "snmpd.conf").string();
      const std::string log_path = (dir_ / "snmpd.log").string();
      const std::string pid_path = (dir_ / "snmpd.pid").string();
      ::execl("/usr/sbin/snmpd", "snmpd", "-f", "-C", "-c", conf_path.c_str(), "-Lf", log_path.c_str(), "-p",
              pid_path.c_str(), listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
      if (run_capture(reference("snmpget", "-v2c -c public -t 0.2 -r 0 -On", "127.0.0.1") +
                      " .1.3.6.1.2.1.1.5.0")
                  .find("fixture-host") != std::string::npos &&
          run_capture(reference("snmpgetnext", "-v2c -c public -t 1 -r 0 -On", "127.0.0.1") +
                      " .1.3.6.1.4.1.99999")
                  .find(".1.3.6.1.4.1.99999.") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Snmpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

  // Replaces the table; the helper reloads it at its next request.
  void write_table(const TableData& table) {
    const auto tmp = dir_ / "table.json.tmp";
    {
      std::ofstream out(tmp);
      out << "{";
      bool first = true;
      for (const auto& [oid, tv] : table) {
        out << (first ? "" : ",") << "\"" << oid << "\": [\"" << tv.first << "\", \"" << tv.second << "\"]";
        first = false;
      }
      out << "}";
    }
    std::filesystem::rename(tmp, dir_ / "table.json");
  }

  // A reference tool's command line against this agent, e.g.
  // reference("snmpbulkwalk", "-v2c -c public -On", "127.0.0.1") + " 1.3.6.1.2.1.1".
  std::string reference(const char* tool, const std::string& flags, const std::string& host) const {
    const std::string target = host.find(':') != std::string::npos ? "udp6:[" + host + "]" : host;
    return std::string("MIBS= /usr/bin/") + tool + " " + flags + " " + target + ":" + std::to_string(port_);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One agent for all tests of a suite: start() from SetUpTestSuite (nothing
// happens when the programs are missing), stop() from TearDownTestSuite, and
// each test's SetUp skips with skip_reason() when there is one.
class SuiteSnmpd {
 public:
  void start(const TableData& table, const std::string& extra_config = "") {
    if (snmpd_available()) agent_ = std::make_unique<Snmpd>(table, extra_config);
  }
  void stop() { agent_.reset(); }
  // Why the suite's tests cannot run, or null when the agent answers.
  const char* skip_reason() const {
    if (!agent_) return "snmpd or the snmp tools are not installed";
    if (!agent_->ready()) return "snmpd did not start";
    return nullptr;
  }
  Snmpd* operator->() const { return agent_.get(); }

 private:
  std::unique_ptr<Snmpd> agent_;
};

// An SNMPv3 user of the agent, with the pass phrases "<name>-auth-pass" and
// "<name>-priv-pass": `auth` is "MD5", "SHA" or null for none, `priv` "DES",
// "AES" or null for none.
struct V3Account {
  const char* name;
  const char* auth = nullptr;
  const char* priv = nullptr;
};

// The agent's createUser and rouser lines for `users`, each allowed to read
// at its own security level.
inline std::string v3_users_config(std::span<const V3Account> users) {
  std::string out;
  for (const auto& u : users) {
    const std::string name = u.name;
    out += "createUser " + name;
    if (u.auth) out += std::string(" ") + u.auth + " " + name + "-auth-pass";
    if (u.auth && u.priv) out += std::string(" ") + u.priv + " " + name + "-priv-pass";
    out += "\nrouser " + name + (!u.auth ? " noauth\n" : u.priv ? " priv\n" : " auth\n");
  }
  return out;
}
inline std::string v3_users_config(std::initializer_list<V3Account> users) {
  return v3_users_config(std::span<const V3Account>(users.begin(), users.size()));
}

// The reference tools' security flags for `user`, e.g.
// "-l authPriv -a MD5 -A md5des-auth-pass -x DES -X md5des-priv-pass".
inline std::string v3_tool_flags(const V3Account& user) {
  const std::string name = user.name;
  if (!user.auth) return "-l noAuthNoPriv";
  std::string out = std::string(user.priv ? "-l authPriv" : "-l authNoPriv") + " -a " + user.auth + " -A " +
                    name + "-auth-pass";
  if (user.priv) out += std::string(" -x ") + user.priv + " -X " + name + "-priv-pass";
  return out;
}

}  // namespace va::snmp::testing
