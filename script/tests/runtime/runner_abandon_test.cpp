// The runner's stop when the script thread is inside one library call that
// outlasts the stop's bound: the stop goes on without it. A binary of its
// own: the stop is final for the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/src/async/channel.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/src/runtime/runner.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A job without a deadline whose one call, a sort of equal 4 MiB texts,
// compares for seconds inside the library, where no hook runs.
ScriptJob sorting_job(async::Sender<SchedulerMessage> tx) {
  ScriptJob job{MessageEmitter(ItemId::item(1), std::nullopt, std::move(tx))};
  job.scripts.emplace_back(
      "local a = ('\\0'):rep(4 * 2^20) local t = {} for i = 1, 24 do t[i] = a end\n"
      "table.sort(t) return 'sorted'");
  job.timeout = std::nullopt;
  return job;
}

TEST(ScriptRunnerAbandon, StopGoesOnWithoutAThreadInsideOneLongCall) {
  const std::size_t before = script_memory_in_use();
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ScriptRunner::instance().submit(sorting_job(std::move(tx)));
  // The text is made within a few milliseconds; the sort then takes seconds.
  const auto grown_until = Clock::now() + 30s;
  while (script_memory_in_use() < before + (std::size_t{4} << 20) && Clock::now() < grown_until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  ScriptRunner::stop();
  const auto stopped = Clock::now() - start;
  ScriptRunner::release();
  const auto released = Clock::now() - start;
  EXPECT_TRUE(ScriptRunner::abandoned());
  EXPECT_GE(stopped, kStopBound);
  EXPECT_LT(stopped, kStopBound + 500ms * test::kSanitizerSlowdown) << "the stop waited for the call";
  EXPECT_LT(released - stopped, 100ms * test::kSanitizerSlowdown) << "the release waited for the thread";

  // Left alone, the thread comes back from its call, the job stops at its
  // next instruction and its state is closed there, on its own thread.
  const auto closed_until = Clock::now() + 120s;
  while (script_memory_in_use() > before && Clock::now() < closed_until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(script_memory_in_use(), before) << "the job's state was not closed after its call";
}

}  // namespace
}  // namespace va::script
