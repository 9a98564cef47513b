// Live tests of the scripts' network tables: peers from peers.py on
// loopback, scripts run through the luajob tool (one process per run) or on
// this process's script runner, and the count of this process's open sockets.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script::net_test {

using namespace std::chrono_literals;
using test::Child;
using test::python;
using test::TempDir;

inline std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

inline std::string peers_script() {
  return source_dir() + "/script/tests/net_modules/peers.py";
}

// A peer of peers.py and the port it listens on (0 when it did not start).
struct RunningPeer {
  std::unique_ptr<Child> peer;
  uint16_t port = 0;
  std::string output() const { return peer ? peer->out() : ""; }
};

inline RunningPeer start_peer(const TempDir& dir, std::vector<std::string> args, const std::string& log) {
  std::vector<std::string> argv = {python(), peers_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunningPeer p;
  p.peer = std::make_unique<Child>(argv, dir.path() / log);
  auto out = p.peer->wait_for("ready ");
  if (!out) return p;
  auto at = out->find("ready ");
  p.port = static_cast<uint16_t>(std::stoi(out->substr(at + 6)));
  return p;
}

inline std::string run_command(const std::string& cmd) {
  return test_support::shell_output(cmd);
}

// Runs `script` through luajob and gives its JSON lines.
inline std::string luajob(const TempDir& dir, const std::string& script, const std::string& options = "") {
  const char* bin = std::getenv("VA_BINARY_DIR");
  const auto path = dir.path() / "script.lua";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  return run_command(std::string(bin ? bin : ".") + "/tools/luajob/luajob " + options + " < " +
                     path.string());
}

// The JSON of the run's value, or "error: <message>" (its first line).
inline std::string outcome(const std::string& out) {
  const std::string value_tag = "\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":";
  if (auto at = out.find(value_tag); at != std::string::npos) {
    auto start = at + value_tag.size();
    auto end = out.find("}\n", start);
    return out.substr(start, end - start);
  }
  const std::string error_tag = "\"event\":\"Error\",\"origin\":\"Item(1)\",\"message\":\"";
  if (auto at = out.find(error_tag); at != std::string::npos) {
    auto start = at + error_tag.size();
    auto end = out.find("\\n", start);
    auto quote = out.find("\"}", start);
    return "error: " + out.substr(start, std::min(end, quote) - start);
  }
  return "no outcome: " + out;
}

// The open sockets of this process.
inline int open_sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Waits for the count to come back down to `expected`: at once when all is
// well, up to half a minute on a busy machine, for a socket left open is
// what this rules out.
inline int sockets_settled_at(int expected) {
  int n = open_sockets();
  for (int i = 0; i < 1500 && n > expected; ++i) {
    std::this_thread::sleep_for(20ms);
    n = open_sockets();
  }
  return n;
}

}  // namespace va::script::net_test
