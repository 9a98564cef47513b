// The reaper of abandoned children. A child it is given but that nobody
// killed (a running `sleep`) stands for one that a SIGKILL did not end (a
// program in an uninterruptible wait): to the reaper both are a child that
// has not ended. The real thing, a program stuck on a file system that does
// not answer, is in net/tests/process.
#include "platform/src/process/reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/process/spawn.hpp"

namespace va::platform {
namespace {

using namespace std::chrono_literals;

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether a process with this id exists, a zombie included.
bool exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
}

// A started child without its output pipes.
SpawnedChild start(std::vector<std::string> argv) {
  auto child = spawn_child({std::move(argv), false});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  ::close(child->start_fd);
  return *child;
}

// Reports as the reaper's thread makes them.
struct Reports {
  std::mutex mutex;
  std::vector<ReaperCounts> seen;
  std::function<void(const ReaperCounts&)> hook() {
    return [this](const ReaperCounts& c) {
      std::lock_guard lock(mutex);
      seen.push_back(c);
    };
  }
  std::vector<ReaperCounts> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(Reaper, KilledChildrenAreReapedAtOnceAndNeverCounted) {
  Reports reports;
  ChildReaper reaper({.grace = 2s, .report = reports.hook()});
  std::vector<pid_t> pids;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"sleep", "60"}, {"sh", "-c", "exit 3"}, {"sh", "-c", "sleep 60 & wait"}}) {
    const auto child = start(argv);
    ASSERT_GT(child.pid, 0);
    kill_process_group(child.pid);
    reaper.adopt(child.pid, child.pidfd);
    pids.push_back(child.pid);
  }
  EXPECT_TRUE(eventually([&] { return reaper.counts().reaped == pids.size(); }));
  for (const pid_t pid : pids) EXPECT_FALSE(exists(pid)) << pid << " left as a zombie";
  const auto counts = reaper.counts();
  EXPECT_EQ(counts.held, 0u);
  EXPECT_EQ(counts.stuck, 0u);
  EXPECT_TRUE(reports.get().empty());
}

// Children that do not end are counted once each, reported together (not
// once a child), hold at most `watched` descriptors, and are still reaped,
// those held by id alone too, whenever they end.
TEST(Reaper, ChildrenThatDoNotEndAreCountedReportedTogetherAndReapedLater) {
  Reports reports;
  ChildReaper reaper(
      {.grace = 100ms, .report_every = 1s, .watched = 2, .sweep = 50ms, .report = reports.hook()});
  const long descriptors = open_descriptors();
  constexpr std::size_t kChildren = 6;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < kChildren; ++i) {
    const auto child = start({"sleep", "60"});
    ASSERT_GT(child.pid, 0);
    reaper.adopt(child.pid, child.pidfd);
    pids.push_back(child.pid);
  }
  EXPECT_TRUE(eventually([&] { return reaper.counts().stuck_now == kChildren; }));
  EXPECT_LE(open_descriptors(), descriptors + 2) << "descriptors past `watched` are closed";
  // The first report comes at once; one that counts them all within the
  // next report time.
  EXPECT_TRUE(eventually([&] {
    const auto seen = reports.get();
    return !seen.empty() && seen.back().stuck == kChildren;
  }));
  // Nothing new, nothing more to say.
  const auto reported = reports.get().size();
  EXPECT_LE(reported, 2u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(reports.get().size(), reported);
  EXPECT_EQ(reaper.counts().held, kChildren);

  // They end at last (the file system came back).
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !exists(pid); })) << pid << " not reaped";
  const auto counts = reaper.counts();
  EXPECT_EQ(counts.held, 0u);
  EXPECT_EQ(counts.stuck, kChildren);
  EXPECT_EQ(counts.stuck_now, 0u);
  EXPECT_EQ(counts.reaped, kChildren);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The reaper's end leaves children that have not ended to the system: it
// waits for none of them.
TEST(Reaper, EndingTheReaperWaitsForNoChild) {
  const auto child = start({"sleep", "60"});
  ASSERT_GT(child.pid, 0);
  const auto from = std::chrono::steady_clock::now();
  {
    ChildReaper reaper;
    reaper.adopt(child.pid, child.pidfd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
  EXPECT_TRUE(exists(child.pid));
  ::kill(child.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::waitpid(child.pid, nullptr, WNOHANG) == child.pid; }));
}

}  // namespace
}  // namespace va::platform
