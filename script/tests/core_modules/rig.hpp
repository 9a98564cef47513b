// Helpers of the core module tests: jobs with an identity on the
// process-wide runner, and shell commands.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script::testing {

// A job of `item` with the identity the Lua source gives it.
inline JobRun run_item(
    std::string script, ItemId item,
    std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(30)) {
  auto [job, rx] = make_job({std::move(script)}, item);
  job.ident = item.debug();
  job.timeout = timeout;
  return run_job(std::move(job), std::move(rx));
}

// Standard output of a shell command.
inline std::string shell(const std::string& cmd) {
  return test_support::shell_output(cmd);
}

inline std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// True while the process exists, a zombie included.
inline bool process_exists(int pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// True while the process exists and is not a zombie.
inline bool process_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// The addresses `ip -o addr` lists, sorted, without the loopback ones and
// without prefix lengths.
inline std::vector<std::string> ip_addresses() {
  std::vector<std::string> out;
  std::istringstream lines(shell("ip -o addr 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, family, address;
    fields >> index >> name >> family >> address;
    if (family != "inet" && family != "inet6") continue;
    address = address.substr(0, address.find('/'));
    if (address == "::1" || address.starts_with("127.")) continue;
    out.push_back(address);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace va::script::testing
