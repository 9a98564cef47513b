// The script runner's stop. A binary of its own: the stop is final for the
// process, so no other test may share it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using testing::make_job;
using testing::run_script;

TEST(ScriptRunnerStop, InterruptsABusyJobAndDropsJobsHandedOverLater) {
  ASSERT_EQ(run_script("return 1").value_json(), "1");
  // Its own deadline, not a stop, ends this one: it reports the time-out.
  testing::expect_times_out_in_a_second("while true do end");

  // Without a deadline only the stop can end this job, and while it runs
  // the script thread serves nothing else. Most of its time goes into one
  // backtracking match, which the stop must end as it ends busy Lua code.
  auto [busy, busy_rx] =
      make_job({"local s, p = ('a'):rep(40), ('a*'):rep(20) .. 'b' while true do string.find(s, p) end"});
  busy.timeout = std::nullopt;
  // Queued behind it: it would start once the stop ended the busy job, and
  // leave its file.
  test::TempDir dir;
  const auto written = dir.path() / "queued";
  auto [queued, queued_rx] = make_job(
      {"local f = assert(io.open('" + written.string() + "', 'w')) f:write('ran') f:close() return 1"},
      ItemId::item(2));
  const auto handed = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(busy));
  ScriptRunner::instance().submit(std::move(queued));
  std::this_thread::sleep_for(300ms);

  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::stop();
  ScriptRunner::release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the busy job held the stop";
  EXPECT_FALSE(ScriptRunner::abandoned()) << "the match did not end at the stop";

  // The stop cut the busy job short: it did not run too long, and reports
  // nothing; its item ends.
  auto busy_run = testing::collect(busy_rx, handed, 60s);
  EXPECT_TRUE(busy_run.done);
  EXPECT_TRUE(busy_run.events.empty()) << busy_run.value_json();
  auto queued_run = testing::collect(queued_rx, handed, 60s);
  EXPECT_TRUE(queued_run.done);
  EXPECT_TRUE(queued_run.events.empty()) << queued_run.value_json();
  EXPECT_FALSE(std::filesystem::exists(written)) << "the job queued behind the busy one ran";

  auto later = run_script("return 2");
  EXPECT_EQ(later.value(), nullptr) << "a job handed over after the stop ran: " << later.value_json();
  EXPECT_LT(later.took, 5s) << "a dropped job must end at once";
}

}  // namespace
}  // namespace va::script
