/*
 * Tests of the probe helpers: the clamp on a count of seconds, the deadline around a probe's
 * coroutine, the posting done by spawn_task, typed reads of settings from a VarStore scope, and a
 * ProcessOnce shared by threads. The coroutine tests run asio awaitables through
 * async::Runtime::block_on and check the value it returns.
 */
#include "net/src/probe/probe.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "core/src/async/runtime.hpp"
#include "net/src/probe/once.hpp"

namespace va::net::probe {
namespace {

TEST(Deadline, SecondsTakenAsUnsignedAndBoundedToThirtyYears) {
  using std::chrono::seconds;
  EXPECT_EQ(limit_from_seconds(0), seconds(0));
  EXPECT_EQ(limit_from_seconds(60), seconds(60));
  // A negative setting read as an unsigned count, and a huge one.
  EXPECT_EQ(limit_from_seconds(static_cast<uint64_t>(int64_t{-1})), kFarDeadline);
  // UINT64_MAX/2 seconds, like the UINT64_MAX that -1 turns into, lies beyond the bound, so both
  // give kFarDeadline.
  EXPECT_EQ(limit_from_seconds(UINT64_MAX / 2), kFarDeadline);
}

// Waits d on a steady timer of the current executor, then yields r, so each test chooses whether
// the body or the deadline ends first.
asio::awaitable<ProbeResult> sleep_then(std::chrono::milliseconds d, ProbeResult r) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return r;
}

TEST(Deadline, BodyResultOrTheTimeoutText) {
  async::Runtime rt(2);
  auto fast = rt.block_on(run_with_deadline(
      std::chrono::seconds(5), sleep_then(std::chrono::milliseconds(1), Value::from_bool(true))));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->as_bool(), true);
  // The body's own error passes through unchanged rather than being turned into a timeout.
  auto failed = rt.block_on(run_with_deadline(
      std::chrono::seconds(5), sleep_then(std::chrono::milliseconds(1), std::unexpected("no"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
  // A 20 ms deadline against a 5 s body: the deadline wins, and the error is the fixed two-line
  // text.
  auto slow = rt.block_on(run_with_deadline(std::chrono::milliseconds(20),
                                            sleep_then(std::chrono::seconds(5), Value::from_bool(true))));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout\n\tdeadline has elapsed");
}

asio::awaitable<void> mark(std::atomic<int>& steps) {
  ++steps;
  co_return;
}

// A kind's run starts posted: its caller (the scheduler, on a runtime
// thread) is back before the run's first step, whatever that step does (a
// program's start that blocks would otherwise hold the scheduler). One
// thread: the run cannot go on elsewhere meanwhile.
TEST(SpawnTask, TheCallerIsBackBeforeTheRunsFirstStep) {
  async::Runtime rt(1);
  std::atomic<int> steps{0};
  auto caller = [&]() -> asio::awaitable<int> {
    spawn_task(mark(steps));
    spawn_task(co_await asio::this_coro::executor, mark(steps));
    // Read before the caller yields its only thread, so neither posted run can have stepped yet
    // and the count is 0.
    co_return steps.load();
  };
  EXPECT_EQ(rt.block_on(caller()), 0);
  // Polls for up to about 5 s until both posted runs have stepped, once the caller has finished.
  for (int i = 0; i < 1000 && steps.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(steps.load(), 2);
}

TEST(Settings, WrongKindGivesTheDefaultAndIntegersKeepLowBits) {
  VarStore store;
  store.add_group(1, Object::from_pairs({{"n", Value::from_i64(65539)},
                                         {"s", Value::from_string("7")},
                                         {"t", Value::from_string("host")},
                                         {"neg", Value::from_i64(-1)}}));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);
  EXPECT_EQ(int_setting<uint16_t>(scope, "n", 3), 3);  // low 16 bits of 65539
  // The string "7" is not taken as an integer, so the default comes back.
  EXPECT_EQ(int_setting<uint16_t>(scope, "s", 9), 9);
  EXPECT_EQ(int_setting<uint16_t>(scope, "missing", 9), 9);
  // -1 is read as an unsigned count, giving UINT64_MAX rather than the default 60.
  EXPECT_EQ(seconds_setting(scope, "neg", 60), UINT64_MAX);
  EXPECT_EQ(text_setting(scope, "t").view(), "host");
  // An integer value is not text, so the result is empty.
  EXPECT_EQ(text_setting(scope, "n").view(), "");
}

TEST(ProcessOnceTest, ConcurrentFirstUsersShareOneBuildAndFailuresAreRetried) {
  ProcessOnce<int, std::string> once;
  // A failed build is not kept: the threads below must build again.
  EXPECT_FALSE(
      once.get([] { return std::expected<std::shared_ptr<int>, std::string>(std::unexpected("no")); }));
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<int*> seen(8);
  for (int i = 0; i < 8; ++i) {
    // Eight threads call get at once. Each build sleeps 20 ms so the others arrive while it runs;
    // one build must serve all of them with the same pointer.
    threads.emplace_back([&, i] {
      auto got = once.get([&] {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::expected<std::shared_ptr<int>, std::string>(std::make_shared<int>(42));
      });
      seen[i] = got ? got->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Once a value is held, install is refused.
  EXPECT_FALSE(once.install(std::make_shared<int>(1)));
}

}  // namespace
}  // namespace va::net::probe
