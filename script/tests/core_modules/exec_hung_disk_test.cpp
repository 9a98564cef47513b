// process.exec of a program on a disk that stops answering (a network share
// whose server has gone): the look-up before the call suspends waits for it
// only its short bound and goes on as for a program that exists, and the
// look-ups the disk holds are bounded: past them, calls that reach that disk
// go on at once, without a new thread and without asking the disk again,
// while calls whose programs are on other disks still get their answers; so
// do they beside a disk that answers slowly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/process/hung_mount.hpp"
#include "platform/src/process/lookup.hpp"
#include "script/tests/core_modules/rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;
using platform::kProgramLookupBound;
using platform::kProgramLookupThreads;
using platform::look_up_program;
using platform::ProgramLookup;

long threads_now() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// A script that calls process.exec of `program` inside pcall and returns
// pcall's results as texts.
std::string in_pcall(const std::string& program) {
  return "local ok, a, b = pcall(process.exec, '" + program + "') return {ok, tostring(a), tostring(b)}";
}

template <typename Done>
bool wait_until(Done done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ExecOnAHungDisk, TheLookUpWaitsItsBoundAndLookUpsLeftBehindAreBounded) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  auto& disk = **mount;
  const auto on_disk = [&](const char* name) { return (disk.path() / name).string(); };
  const std::string yield_error = "[false,\"attempt to yield across metamethod/C-call boundary\",\"nil\"]";
  // What the call may take besides its bound on a busy machine.
  constexpr auto kSlack = 1000ms * test::kSanitizerSlowdown;

  // Inside pcall: the look-up has no answer within its bound, so the call
  // goes on as for a program that exists, and fails where it cannot wait.
  auto start = Clock::now();
  EXPECT_EQ(run_item(in_pcall(on_disk("a")), ItemId::item(1), 30s).value_json(), yield_error);
  EXPECT_LT(Clock::now() - start, kProgramLookupBound + kSlack);

  // Outside it: the call suspends and starts the program, whose start the
  // disk holds until the job's deadline. (Its look-up, when a look-up
  // thread is still free, is held too and gives up at its bound.)
  start = Clock::now();
  auto outside = run_item("return process.exec('" + on_disk("b") + "')", ItemId::item(1), 1000ms);
  EXPECT_EQ(outside.error().rfind("Lua script runner timeout", 0), 0u) << outside.error();
  EXPECT_LT(Clock::now() - start, 1000ms + kSlack);

  // More look-ups until every look-up thread is held by the disk.
  for (int i = 2; i < kProgramLookupThreads; ++i) {
    EXPECT_EQ(look_up_program(on_disk("a") + std::to_string(i)).answer, ProgramLookup::Answer::Unknown);
  }
  // The look-up of "a" and the start of "b" at least.
  ASSERT_TRUE(wait_until([&] { return disk.held() >= 2; }, 10s)) << disk.held();
  std::this_thread::sleep_for(100ms);
  const int held = disk.held();

  // A program of another disk is still looked up: missing, inside pcall too.
  const std::string missing = "[true,\"nil\",\"No such file or directory\"]";
  EXPECT_EQ(run_item(in_pcall("/nonexistent/prog"), ItemId::item(1)).value_json(), missing);
  const long threads = threads_now();

  // Past the bound of look-ups left behind: an answer at once that nothing
  // is known, no new thread, nothing asked of the disk; a missing program
  // of that disk is then no longer told apart inside pcall.
  auto fastest = Clock::duration::max();
  for (const char* name : {"c", "d", "e"}) {
    start = Clock::now();
    EXPECT_EQ(look_up_program(on_disk(name)).answer, ProgramLookup::Answer::Unknown) << name;
    fastest = std::min(fastest, Clock::now() - start);
  }
  // (The quickest of them: a busy machine may hold up one.)
  EXPECT_LT(fastest, kProgramLookupBound);
  EXPECT_EQ(run_item(in_pcall(on_disk("f")), ItemId::item(1)).value_json(), yield_error);
  EXPECT_EQ(run_item(in_pcall("/nonexistent/prog"), ItemId::item(1)).value_json(), missing);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(disk.held(), held);
  EXPECT_EQ(threads_now(), threads);

  // Once the disk's connection breaks, the held look-ups end and the
  // threads serve again.
  disk.release();
  ASSERT_TRUE(wait_until(
      [] { return look_up_program("/nonexistent/prog").answer == ProgramLookup::Answer::Missing; }, 10s));
  EXPECT_EQ(run_item(in_pcall("/nonexistent/prog"), ItemId::item(1)).value_json(), missing);
  EXPECT_LE(threads_now(), threads);
}

// A disk that answers, but slowly (each request after 100 ms, more than a
// look-up's bound): while look-ups of its programs keep it busy, a script's
// pcall(process.exec, 'missing'), whose PATH folders are on other disks,
// gets its answer every time; only the calls of the slow disk's programs go
// on without one.
TEST(ExecOnASlowDisk, ItsLookUpsCostNoOtherLookUpItsAnswer) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "slow", 100ms);
  if (!mount) GTEST_SKIP() << mount.error();
  auto& disk = **mount;
  std::atomic<bool> done{false};
  std::atomic<int> slow_calls{0};
  std::atomic<int> slow_answered{0};
  std::thread slow([&] {
    for (int i = 0; !done; ++i) {
      const auto found = look_up_program((disk.path() / ("prog-" + std::to_string(i % 4))).string());
      ++slow_calls;
      slow_answered += found.answer != ProgramLookup::Answer::Unknown;
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(wait_until([&] { return disk.held() >= 1; }, 10s)) << "the slow disk is asked";
  const std::string missing = "[true,\"nil\",\"No such file or directory\"]";
  std::vector<std::string> wrong;
  for (int i = 0; i < 20; ++i) {
    const int asked = disk.held();
    const auto answer =
        run_item(in_pcall("missing-program-" + std::to_string(i)), ItemId::item(1)).value_json();
    if (answer != missing) wrong.push_back(answer);
    // Each call beside a look-up the slow disk has under way.
    wait_until([&] { return disk.held() > asked; }, 2s);
  }
  done = true;
  slow.join();
  std::printf(
      "[ slow disk ] 20 calls of a missing program beside %d look-ups on a disk answering in 100 ms (%d "
      "of them answered): %zu without their answer\n",
      slow_calls.load(), slow_answered.load(), wrong.size());
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GE(disk.held(), 20);
}

}  // namespace
}  // namespace va::script
