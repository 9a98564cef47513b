// The agent's data folder holds its identity, cached events and logs: the
// folders are 0700 and the files 0600 whatever the umask, rewrites keep them
// so, and what an older agent left readable by others is narrowed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/src/client/event_cache.hpp"
#include "agent/src/config/config.hpp"
#include "agent/src/logging/logging.hpp"
#include "agent/src/logging/rolling_file.hpp"
#include "platform/src/os/dirs.hpp"

namespace va::agent {
namespace {

namespace fs = std::filesystem;

// Keeps the setuid, setgid and sticky bits with the mode; 0xFFFF, which no expected mode equals,
// stands for a failed stat, so a missing file fails the check.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

wire::Packet event_packet() {
  // One value event for item 1, enough for cache_event to write a line and create the cache file.
  DateTime at(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 0, 0);
  return wire::Packet{std::nullopt, wire::msg::Event{ValueEvent{ItemId::item(1), std::nullopt, at,
                                                                Value::from_i64(1), std::nullopt}}};
}

class DataModes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/va-modes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = v;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // umask(0) returns the previous mask, which TearDown puts back.
    old_umask_ = ::umask(0);  // modes must not rely on the umask
  }
  void TearDown() override {
    ::umask(old_umask_);
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts the agent's file users the way the agent does.
  void start_everything() {
    ::testing::internal::CaptureStdout();
    auto config = load_config();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    // One event is cached so that events.cache exists and its mode can be checked.
    cache_path_ = client::prepare_cache_path(client::default_cache_dir());
    ASSERT_TRUE(client::cache_event(cache_path_, event_packet()).has_value());
    // The sink's clock always returns now_, so the log file it opens has a name the tests can
    // compute.
    auto sink = logging::make_file_sink(logging::logs_dir(), "varagent", [] { return now_; });
    ASSERT_TRUE(sink.has_value()) << sink.error();
    sink_ = *sink;
  }

  void expect_private() {
    const fs::path data = platform::agent_data_dir();
    // Each folder 0700 and each file 0600, including the log file the sink actually opened.
    const std::vector<std::pair<fs::path, unsigned>> expected = {
        {data, 0700},           {data / "agent.cfg", 0600},
        {data / "cache", 0700}, {data / "cache" / "events.cache", 0600},
        {data / "logs", 0700},  {sink_->writer().current_path(), 0600},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << std::oct << path;
  }

  // A fixed instant, so the sink and the test compute the same log file name.
  static inline const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  fs::path root_;
  std::optional<std::string> old_xdg_;
  mode_t old_umask_ = 022;
  fs::path cache_path_;
  std::shared_ptr<logging::FileSink> sink_;
};

TEST_F(DataModes, FirstStartMakesEverythingPrivateAndRewritesKeepIt) {
  start_everything();
  expect_private();
  // Rewrites: the configuration saved again, the cache emptied after a
  // resend and written again.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load_config().has_value());
  ::testing::internal::GetCapturedStdout();
  // Emptying the cache and caching again are both rewrites that must keep the file at 0600.
  ASSERT_TRUE(client::truncate_cache_file(cache_path_).has_value());
  ASSERT_TRUE(client::cache_event(cache_path_, event_packet()).has_value());
  expect_private();
}

TEST_F(DataModes, WhatAnOlderAgentLeftReadableIsNarrowed) {
  const fs::path data = platform::agent_data_dir();
  fs::create_directories(data / "cache");
  fs::create_directories(data / "logs");
  std::ofstream(data / "agent.cfg") << "uuid = 'kept'\n";
  std::ofstream(data / "cache" / "events.cache") << "";
  std::ofstream(data / "logs" / logging::RollingFileWriter::file_name("varagent.log", now_)) << "old line\n";
  // Mimics an older agent's layout: folders 0755 and files 0644.
  for (const auto& p : {data, data / "cache", data / "logs"}) fs::permissions(p, fs::perms(0755));
  for (const auto& p : fs::recursive_directory_iterator(data)) {
    if (p.is_regular_file()) fs::permissions(p.path(), fs::perms(0644));
  }
  start_everything();
  expect_private();
  // The sink reuses the existing log file for this instant instead of starting another.
  EXPECT_EQ(sink_->writer().current_path().filename(),
            logging::RollingFileWriter::file_name("varagent.log", now_));
  // The owner's own bits are kept as they were.
  fs::permissions(data / "agent.cfg", fs::perms(0640));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load_config().has_value());
  ::testing::internal::GetCapturedStdout();
  // Only the group read bit is taken away; the owner keeps read and write.
  EXPECT_EQ(mode_of(data / "agent.cfg"), 0600u);
}

TEST_F(DataModes, EmptyingACacheFromBeforeNarrowsIt) {
  const fs::path dir = platform::agent_data_dir() / "cache";
  fs::create_directories(dir);
  std::ofstream(dir / "events.cache") << "line\n";
  fs::permissions(dir / "events.cache", fs::perms(0666));
  // A leftover cache at 0666 is both emptied and narrowed to 0600 by the truncate.
  ASSERT_TRUE(client::truncate_cache_file(dir / "events.cache").has_value());
  EXPECT_EQ(mode_of(dir / "events.cache"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "events.cache"), 0u);
}

}  // namespace
}  // namespace va::agent
