// Runs scripts through the luajob tool, as a scheduled run would run them,
// and reads what the run emitted. The host-key store of every run lives in a
// folder of the test program's own.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/src/value/value.hpp"

namespace va::script::testing {

inline bool in_namespaces() {
  const char* net = std::getenv("VA_NETNS");
  const char* mnt = std::getenv("VA_MOUNTNS");
  return net && std::string(net) == "1" && mnt && std::string(mnt) == "1";
}

#define VA_REQUIRE_NAMESPACES()                                                                  \
  do {                                                                                           \
    if (!::va::script::testing::in_namespaces()) GTEST_SKIP() << "needs root and unshare -n -m"; \
  } while (0)

struct JobResult {
  std::string raw;             // every line luajob printed
  std::optional<Value> value;  // the Value event's value
  std::string error;           // the Error event's text, first line only
  std::chrono::milliseconds took{0};
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline JobResult luajob(const std::string& script, const std::string& options = "") {
  static int counter = 0;
  const auto path = std::filesystem::path(::testing::TempDir()) /
                    ("device_job_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".lua");
  std::ofstream(path, std::ios::binary) << script;
  const char* dir = std::getenv("VA_BINARY_DIR");
  const std::string cmd =
      std::string(dir ? dir : ".") + "/tools/luajob/luajob " + options + " " + shell_quote(path.string());
  JobResult r;
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) r.raw.append(buf.data(), n);
  pipe.reset();
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::filesystem::remove(path);
  std::size_t at = 0;
  while (at < r.raw.size()) {
    std::size_t end = r.raw.find('\n', at);
    if (end == std::string::npos) end = r.raw.size();
    auto line = Value::deserialize_json(std::string_view(r.raw).substr(at, end - at));
    at = end + 1;
    if (!line || !line->as_object()) continue;
    const Value* event = line->as_object()->find("event");
    if (!event || !event->as_str()) continue;
    if (*event->as_str() == "Value") {
      r.value = *line->as_object()->find("value");
    } else if (*event->as_str() == "Error") {
      std::string text(*line->as_object()->find("message")->as_str());
      r.error = text.substr(0, text.find("\nstack traceback:"));
    }
  }
  return r;
}

// The JSON text of the run's value, or its error for a readable failure.
inline std::string value_json(const JobResult& r) {
  return r.value ? r.value->to_json() : "<error: " + r.error + ">";
}

// `pack(...)`: every result in a list, nil as the text "nil".
inline const std::string kPack =
    "local function pack(...)\n"
    "  local t = {}\n"
    "  for i = 1, select('#', ...) do\n"
    "    local v = select(i, ...)\n"
    "    if v == nil then t[i] = 'nil' else t[i] = v end\n"
    "  end\n"
    "  return t\n"
    "end\n";

// Gives the tools of every run one host-key store, in a folder of this test
// program's own.
class PrivateDataDir : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("va-device-data-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

inline ::testing::Environment* const kPrivateDataDir =
    ::testing::AddGlobalTestEnvironment(new PrivateDataDir);

}  // namespace va::script::testing
