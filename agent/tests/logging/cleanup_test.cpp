#include "agent/src/logging/cleanup.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>

#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"

namespace va::agent::logging {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/va-cleanup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file written `age` minutes before a fixed moment.
  fs::path file(const std::string& name, int age) {
    fs::path path = dir_ / name;
    std::ofstream(path) << name;
    fs::last_write_time(path, base_ - std::chrono::minutes(age));
    return path;
  }
  std::vector<std::string> names() const { return test::file_names(dir_); }

  fs::path dir_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(CleanupTest, KeepsTheSevenNewestAcrossLogNames) {
  // Nine files of both log names, ages 1..9 minutes, given in mixed order.
  const std::vector<std::pair<std::string, int>> files = {
      {"varagent.log.2026-03-05", 3}, {"update.log.2026-03-01", 9},   {"varagent.log.2026-03-09", 1},
      {"update.log.2026-03-02", 8},   {"varagent.log.2026-03-04", 4}, {"varagent.log.2026-03-06", 2},
      {"update.log.2026-03-03", 7},   {"varagent.log.2026-03-07", 6}, {"varagent.log.2026-03-08", 5},
  };
  for (const auto& [name, age] : files) file(name, age);
  fs::create_directory(dir_ / "old-folder");
  file(".hidden", 100);
  fs::create_symlink(dir_ / "update.log.2026-03-01", dir_ / "link");
  fs::last_write_time(dir_ / "old-folder", base_ - std::chrono::hours(100));

  va::log::ScopedCapture capture;
  auto done = cleanup_old_files(dir_, 7, false);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, va::log::Level::Info);
  EXPECT_EQ(entries[0].target, "fsutils");
  EXPECT_EQ(entries[0].message, "Deleting file: " + (dir_ / "update.log.2026-03-02").string());
  EXPECT_EQ(entries[1].message, "Deleting file: " + (dir_ / "update.log.2026-03-01").string());
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden", "link", "old-folder", "update.log.2026-03-03",
                                               "varagent.log.2026-03-04", "varagent.log.2026-03-05",
                                               "varagent.log.2026-03-06", "varagent.log.2026-03-07",
                                               "varagent.log.2026-03-08", "varagent.log.2026-03-09"}));
}

TEST_F(CleanupTest, KeepCountsAndDotNames) {
  struct Case {
    std::size_t keep;
    bool dot_names;
    std::vector<std::string> left;
    std::size_t logged;
  };
  const std::vector<Case> cases = {
      {0, false, {".a", ".b", "dir"}, 3},
      {3, false, {".a", ".b", "dir", "x", "y", "z"}, 0},
      {10, false, {".a", ".b", "dir", "x", "y", "z"}, 0},
      {1, true, {".a", "dir", "x", "y", "z"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    file("x", 1);
    file("y", 2);
    file("z", 3);
    file(".a", 1);
    file(".b", 2);
    fs::create_directory(dir_ / "dir");
    va::log::ScopedCapture capture;
    ASSERT_TRUE(cleanup_old_files(dir_, c.keep, c.dot_names).has_value());
    EXPECT_EQ(names(), c.left);
    EXPECT_EQ(capture.sink().count_containing("Deleting file: "), c.logged);
  }
}

// Equal times on either side of the cut: the one listed first stays.
TEST_F(CleanupTest, EqualTimesKeepListingOrder) {
  file("newest", 1);
  file("p", 5);
  file("q", 5);
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir_)) {
    auto name = e.path().filename().string();
    if (name != "newest") listed.push_back(name);
  }
  ASSERT_TRUE(cleanup_old_files(dir_, 2, false).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "newest"));
  EXPECT_TRUE(fs::exists(dir_ / listed[0]));
  EXPECT_FALSE(fs::exists(dir_ / listed[1]));
}

TEST_F(CleanupTest, MissingFolderIsAnError) {
  auto done = cleanup_old_files(dir_ / "missing", 7, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), std::errc::no_such_file_or_directory);
}

// The task passes over the folder as soon as it starts and then once per
// period; each failed pass is logged once and the task goes on.
TEST_F(CleanupTest, TaskRunsAtOnceThenEveryPeriod) {
  for (int age = 1; age <= 8; ++age) file("f" + std::to_string(age), age);
  va::log::ScopedCapture capture;
  asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, log_cleanup_loop(dir_, std::chrono::milliseconds(40)), asio::detached);
  // The first pass: run the loop until it has happened, however slow the
  // machine; the spacing of the later passes is checked below.
  while (fs::exists(dir_ / "f8") && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir_ / "f8"));
  EXPECT_EQ(names().size(), 7u);

  fs::remove_all(dir_);
  auto removed_at = std::chrono::steady_clock::now();
  auto failures = [&] {
    return capture.sink().count("Failed to clean up logs: No such file or directory", "agent::logging");
  };
  while (failures() < 2 && std::chrono::steady_clock::now() - removed_at < std::chrono::seconds(20)) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failures(), 2u);
  // The passes are a period apart, so the third one comes no earlier than
  // two periods after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80));
  for (const auto& e : capture.sink().entries()) {
    if (e.target == "agent::logging") {
      EXPECT_EQ(e.level, va::log::Level::Error);
    }
  }
}

}  // namespace
}  // namespace va::agent::logging
