#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/src/async/channel.hpp"
#include "core/src/async/interval.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/async/spawn_on.hpp"
#include "core/src/async/timeout.hpp"
#include "core/src/async/timer.hpp"
#include "core/src/async/watch.hpp"
#include "core/src/log/log.hpp"

namespace va::async {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{4};
};

TEST_F(AsyncTest, ChannelKeepsEachProducersOrderAcrossThreads) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kItems = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto drop = std::move(tx); }
  auto got = rt.block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      ++next[item->first];
    }
    co_return next;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, std::vector<int>(kProducers, kItems));
}

TEST_F(AsyncTest, ChannelEndsOnlyAfterDrainingWhenSendersAreGone) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(rx.len(), 2u);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), Receiver<int>::TryRecvError::Closed);
}

TEST_F(AsyncTest, ChannelSendFailsOnceReceiverIsGoneOrClosed) {
  {
    auto [tx, rx] = channel<std::string>();
    { auto drop = std::move(rx); }
    auto r = tx.send("lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "lost");
    EXPECT_EQ(r.error().display(), "sending on a closed channel");
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = channel<int>();
    ASSERT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error(), Receiver<int>::TryRecvError::Closed);
  }
}

TEST_F(AsyncTest, ChannelReceiverDropReleasesQueuedItems) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(token));
  { auto drop = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(AsyncTest, ReceiverWakesWhenAnotherThreadSends) {
  auto [tx, rx] = channel<int>();
  std::thread late([tx = tx] {
    std::this_thread::sleep_for(30ms);
    (void)tx.send(7);
  });
  auto got = rt.block_on(
      [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }(rx));
  late.join();
  EXPECT_EQ(got, 7);
}

TEST_F(AsyncTest, OneShotDeliversOnceOrReportsClosure) {
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(std::move(tx).send(5));
    EXPECT_EQ(rt.block_on(rx.recv()), 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx);
    });
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    dropper.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = std::move(tx).send("answer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "answer");
  }
}

TEST_F(AsyncTest, WatchReportsWritesThenClosure) {
  auto signal = ShutdownSignal::create();
  auto second_sender = signal.sender;
  auto watcher = signal.receiver;
  EXPECT_FALSE(watcher.value());
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_EQ(watcher.poll(), std::nullopt);

  second_sender.send(true);
  EXPECT_TRUE(watcher.value());
  EXPECT_EQ(watcher.poll(), true);
  EXPECT_EQ(watcher.poll(), std::nullopt);  // seen now

  // A receiver subscribed later has seen the current value.
  auto late = signal.sender.subscribe();
  EXPECT_FALSE(late.has_changed());

  // One sending side gone: not closed yet.
  { auto drop = std::move(second_sender); }
  EXPECT_EQ(watcher.poll(), std::nullopt);

  // A write followed by the last sender's end: the write is reported first.
  signal.sender.send(true);
  { auto drop = std::move(signal.sender); }
  EXPECT_EQ(watcher.poll(), true);
  EXPECT_EQ(watcher.poll(), false);
  EXPECT_EQ(signal.receiver.poll(), true);
  EXPECT_EQ(signal.receiver.poll(), false);
}

TEST_F(AsyncTest, WatchWaiterWakesOnSetFromAnotherThread) {
  auto signal = ShutdownSignal::create();
  std::thread stopper([tx = signal.sender] {
    std::this_thread::sleep_for(20ms);
    tx.send(true);
  });
  EXPECT_TRUE(rt.block_on(signal.receiver.changed()));
  stopper.join();
}

TEST_F(AsyncTest, IntervalFirstTickAtOnceThenCatchesUpWithoutSkipping) {
  // A start three and a half periods ago stands for an owner that was busy
  // that long; the hour-long period keeps the fifth tick far off however
  // slowly this test runs.
  const auto start = Clock::now() - 3h - 30min;
  IntervalTimer timer(1h, start);
  for (int k = 0; k <= 3; ++k) EXPECT_EQ(timer.poll(), start + k * 1h) << k;
  EXPECT_EQ(timer.poll(), std::nullopt);
  EXPECT_EQ(timer.wake_deadline(), start + 4h);

  // A fresh timer's first tick is due at once; the next one is waited for,
  // not delivered early.
  const auto now = Clock::now();
  IntervalTimer soon(20ms, now);
  EXPECT_EQ(soon.poll(), now);
  auto due = rt.block_on(soon.tick());
  EXPECT_EQ(due, now + 20ms);
  EXPECT_GE(Clock::now(), now + 20ms);
}

TEST_F(AsyncTest, SelectServesOneInputAndLeavesTheOthersUntouched) {
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  (void)atx.send(1);
  (void)btx.send(2);
  auto result = rt.block_on(
      [](Receiver<int>& a,
         Receiver<int>& b) -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>>> {
        co_return co_await select(a, b);
      }(arx, brx));
  const int winner = result.index() == 0 ? 1 : 2;
  EXPECT_EQ(std::visit([](auto& v) { return *v; }, result), winner);
  // The loser still holds its item.
  EXPECT_EQ(arx.len() + brx.len(), 1u);
}

TEST_F(AsyncTest, SelectStartsFromARandomBranchEachTurn) {
  // Three inputs always ready: each must win about a third of the turns.
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  IntervalTimer always(1ns, Clock::now() - 1h);
  constexpr int kTurns = 6000;
  for (int i = 0; i < kTurns; ++i) {
    (void)atx.send(i);
    (void)btx.send(i);
  }
  auto wins = rt.block_on(
      [](Receiver<int>& a, Receiver<int>& b, IntervalTimer& t) -> asio::awaitable<std::array<int, 3>> {
        std::array<int, 3> wins{};
        for (int i = 0; i < kTurns; ++i) ++wins[(co_await select(a, b, t)).index()];
        co_return wins;
      }(arx, brx, always));
  for (int w : wins) {
    EXPECT_GT(w, kTurns / 3 - 400);
    EXPECT_LT(w, kTurns / 3 + 400);
  }
}

TEST_F(AsyncTest, SelectWakesForTheTimerOrAMessage) {
  // With no message queued, a select over a channel and a timer wakes for
  // each tick; once the timer is far off, a message sent from another thread
  // wakes it. Nothing depends on how fast the threads run.
  auto [tx, rx] = channel<int>();
  IntervalTimer fast(10ms, Clock::now() + 10ms);
  IntervalTimer slow(1h, Clock::now() + 1h);
  std::atomic<bool> ticks_seen = false;
  std::thread late([tx = tx, &ticks_seen] {
    while (!ticks_seen) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // let the select below start waiting
    (void)tx.send(9);
  });
  auto order = rt.block_on([](Receiver<int>& rx, IntervalTimer& fast, IntervalTimer& slow,
                              std::atomic<bool>& ticks_seen) -> asio::awaitable<std::string> {
    std::string order;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await select(rx, fast);
      order += r.index() == 0 ? "m" : "t";
    }
    ticks_seen = true;
    auto r = co_await select(rx, slow);
    order += r.index() == 0 ? "m" + std::to_string(*std::get<0>(r)) : "t";
    co_return order;
  }(rx, fast, slow, ticks_seen));
  late.join();
  EXPECT_EQ(order, "tttm9");
}

TEST_F(AsyncTest, SelectReportsClosureAsAResult) {
  auto [tx, rx] = channel<int>();
  auto signal = ShutdownSignal::create();
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto r = rt.block_on(
      [](Receiver<int>& rx, ShutdownReceiver& sd) -> asio::awaitable<std::variant<std::optional<int>, bool>> {
        co_return co_await select(rx, sd);
      }(rx, signal.receiver));
  closer.join();
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), std::nullopt);
}

TEST_F(AsyncTest, SpawnedTasksUseTheRuntimeAndFailuresAreLogged) {
  va::log::ScopedCapture capture;
  auto [tx, rx] = oneshot<bool>();
  rt.block_on([](OneShotSender<bool> tx) -> asio::awaitable<void> {
    // Started from inside the runtime without naming an executor.
    EXPECT_TRUE(current_executor().has_value());
    EXPECT_TRUE(spawn([](OneShotSender<bool> tx) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      (void)std::move(tx).send(true);
    }(std::move(tx))));
    co_return;
  }(std::move(tx)));
  EXPECT_EQ(rt.block_on(rx.recv()), true);
  EXPECT_FALSE(current_executor().has_value());
  EXPECT_FALSE(spawn([]() -> asio::awaitable<void> { co_return; }()));

  auto [dtx, drx] = oneshot<int>();
  spawn(rt.executor(), []([[maybe_unused]] OneShotSender<int> keep) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(std::move(dtx)));
  EXPECT_EQ(rt.block_on(drx.recv()), std::nullopt);  // the failed task dropped its reply
  // The failure is reported just after the task's frame is gone.
  const auto give_up = Clock::now() + 10s;
  while (capture.sink().count_containing("boom") == 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(capture.sink().count("Task ended with an exception: boom", "async"), 1u);
}

TEST_F(AsyncTest, AlarmBoundsAWaitAndFiresOnce) {
  auto [tx, rx] = channel<int>();
  auto r = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<std::pair<std::size_t, Clock::duration>> {
    const auto start = Clock::now();
    auto deadline = Alarm::after(30ms);
    auto result = co_await select(rx, deadline);
    co_return std::pair{result.index(), Clock::now() - start};
  }(rx));
  EXPECT_EQ(r.first, 1u);     // nothing arrived: the deadline won
  EXPECT_GE(r.second, 30ms);  // a deadline that never fired would hang, not pass

  Alarm alarm = Alarm::after(0ms);
  EXPECT_TRUE(alarm.poll());
  EXPECT_FALSE(alarm.poll());
  EXPECT_FALSE(alarm.wake_deadline());
  alarm.reset(Clock::now() + 10ms);
  EXPECT_FALSE(alarm.poll());
  rt.block_on(alarm.wait());
  EXPECT_TRUE(alarm.fired());
  (void)tx;
}

// An operation that ends only when cancelled and records whether its
// cancellation handler ran on `strand` (1) or elsewhere (2).
asio::awaitable<void> until_cancelled(asio::strand<asio::any_io_executor> strand,
                                      std::shared_ptr<std::atomic<int>> seen) {
  auto initiation = [strand, seen](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto owned = std::make_shared<decltype(handler)>(std::move(handler));
    slot.assign([owned, strand, seen](asio::cancellation_type) {
      seen->store(strand.running_in_this_thread() ? 1 : 2);
      asio::post(strand, [owned] { std::move (*owned)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

asio::awaitable<int> answer_on(asio::strand<asio::any_io_executor> strand) {
  EXPECT_TRUE(strand.running_in_this_thread());
  co_return 42;
}

TEST_F(AsyncTest, SpawnOnDeliversTheCallersCancellationOnTheTargetStrand) {
  // A time-out fires on any thread of the pool; the cancelled operation must
  // still see it on its own strand, or it would race the strand's own work.
  for (int round = 0; round < 50; ++round) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    rt.block_on(
        [](asio::any_io_executor pool, std::shared_ptr<std::atomic<int>> seen) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto strand = asio::make_strand(pool);
          asio::steady_timer timer(pool, 1ms);
          co_await (spawn_on(strand, until_cancelled(strand, seen)) || timer.async_wait(asio::use_awaitable));
        }(rt.executor(), seen));
    ASSERT_EQ(seen->load(), 1) << "round " << round;
  }
  auto strand = asio::make_strand(rt.executor());
  EXPECT_EQ(rt.block_on(spawn_on(strand, answer_on(strand))), 42);
}

asio::awaitable<int> wait_then(std::chrono::microseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

// Operations that end just as their limit passes, on a pool of threads: the
// losing side is cancelled while the winning side may still be finishing on
// another thread. Each call must give the value or nothing (the sanitizer
// build also checks that no cancellation reaches a finished operation).
TEST_F(AsyncTest, TimeoutsRacingTheirOperationsOnAPool) {
  auto counts = rt.block_on([](asio::any_io_executor pool) -> asio::awaitable<std::pair<int, int>> {
    auto [tx, rx] = channel<std::pair<int, int>>();
    for (int task = 0; task < 8; ++task) {
      spawn(pool, [](Sender<std::pair<int, int>> tx) -> asio::awaitable<void> {
        std::pair<int, int> seen{0, 0};
        for (int i = 0; i < 300; ++i) {
          const auto d = std::chrono::microseconds(50 + i % 7 * 10);
          auto r = co_await with_timeout(d, wait_then(d, i));
          if (r) {
            EXPECT_EQ(*r, i);
            ++seen.first;
          } else {
            ++seen.second;
          }
          auto done = co_await with_timeout(d, sleep_for(d));
          (void)done;
        }
        tx.send(seen);
      }(tx));
    }
    { auto last = std::move(tx); }  // the channel ends when the tasks' copies go
    std::pair<int, int> total{0, 0};
    while (auto one = co_await rx.recv()) {
      total.first += one->first;
      total.second += one->second;
    }
    co_return total;
  }(rt.executor()));
  EXPECT_EQ(counts.first + counts.second, 8 * 300);
}

// An operation that waits `d` by error code (as the clients' waits do) and
// then gives `v`; a cancellation ends it early with -1.
asio::awaitable<int> quiet_wait(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec ? -1 : v;
}

asio::awaitable<int> fails_after(std::chrono::milliseconds d) {
  co_await quiet_wait(d, 0);
  throw std::runtime_error("broken");
}

// A value type without a default constructor passes through unchanged.
struct OnlyFromInt {
  explicit OnlyFromInt(int v) : value(v) {}
  int value;
};

asio::awaitable<OnlyFromInt> only_from_int(int v) {
  co_return OnlyFromInt(v);
}

TEST_F(AsyncTest, WithTimeoutOutcomes) {
  struct Case {
    const char* what;
    std::chrono::milliseconds op;
    std::chrono::milliseconds limit;
    std::optional<int> expected;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"finishes first", 5ms, 2000ms, 7, 5ms},
      {"limit first", 2000ms, 20ms, std::nullopt, 20ms},
      {"no wait at all", 0ms, 1000ms, 7, 0ms},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = rt.block_on(with_timeout(c.limit, quiet_wait(c.op, 7)));
    const auto took = Clock::now() - start;
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LT(took, 1500ms) << c.what << ": the loser must not hold the caller";
  }
  // A failure before the limit reads as the limit passing, at the limit.
  const auto start = Clock::now();
  EXPECT_EQ(rt.block_on(with_timeout(50ms, fails_after(1ms))), std::nullopt);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(rt.block_on(with_timeout(1s, only_from_int(9)))->value, 9);
  EXPECT_TRUE(rt.block_on(with_timeout(1s, sleep_for(1ms))));
  // A limit too far off to add to the clock is no limit.
  EXPECT_EQ(rt.block_on(with_timeout(Clock::duration::max(), quiet_wait(1ms, 5))), 5);
  EXPECT_FALSE(rt.block_on(with_timeout(5ms, sleep_for(2s))));
}

TEST_F(AsyncTest, WithTimeoutPassesTheCallersCancellationOn) {
  // The caller is cancelled by a race of its own; the operation inside the
  // time-out ends at once (with -1) instead of running to its limit.
  const auto start = Clock::now();
  auto r = rt.block_on([]() -> asio::awaitable<std::optional<int>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer stop(co_await asio::this_coro::executor, 10ms);
    auto raced = co_await (with_timeout(5s, quiet_wait(5s, 7)) ||
                           stop.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 0 ? std::get<0>(raced).value_or(-2) : std::optional<int>();
  }());
  EXPECT_EQ(r, std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
}

// `depth` time-outs one inside another around a wait of `wait`: the
// innermost with `innermost` as its limit, the outermost with `outermost`,
// the others with 10 s. Gives the number of levels when the wait ended
// first, -1 when a limit did. On a strand, every level's operation must
// still run on it (what a strand that owns a socket relies on).
asio::awaitable<int> nested_timeouts(int depth, std::chrono::milliseconds wait,
                                     std::chrono::milliseconds innermost, std::chrono::milliseconds outermost,
                                     std::optional<asio::strand<asio::any_io_executor>> strand,
                                     int level = 1) {
  if (strand) {
    EXPECT_TRUE(strand->running_in_this_thread()) << "level " << level;
  }
  if (level > depth) co_return co_await quiet_wait(wait, 0);
  const auto limit = level == depth ? innermost : level == 1 ? outermost : std::chrono::milliseconds(10s);
  auto r =
      co_await with_timeout(limit, nested_timeouts(depth, wait, innermost, outermost, strand, level + 1));
  if (!r || *r < 0) co_return -1;
  co_return *r + 1;
}

TEST_F(AsyncTest, NestedTimeoutsCostTheSameAtEveryDepth) {
  // A strand made around a strand at every level would make each of the
  // operation's hops pass through all the levels above it: seconds for the
  // deepest case here, and a stack that ran out a few thousand levels down.
  struct Case {
    const char* what;
    int depth;
    std::chrono::milliseconds wait, innermost, outermost;
    int expected;
  };
  const Case cases[] = {
      {"all finish", 1000, 0ms, 10s, 10s, 1000},
      {"the innermost limit passes", 300, 5s, 20ms, 10s, -1},
      {"the outermost limit passes, down through every level", 300, 5s, 10s, 20ms, -1},
  };
  for (const bool on_strand : {false, true}) {
    for (const auto& c : cases) {
      const auto start = Clock::now();
      int got = 0;
      if (on_strand) {
        auto strand = asio::make_strand(rt.executor());
        got =
            rt.block_on(spawn_on(strand, nested_timeouts(c.depth, c.wait, c.innermost, c.outermost, strand)));
      } else {
        got = rt.block_on(nested_timeouts(c.depth, c.wait, c.innermost, c.outermost, std::nullopt));
      }
      EXPECT_EQ(got, c.expected) << c.what << (on_strand ? " (on a strand)" : "");
      EXPECT_LT(Clock::now() - start, 2s) << c.what << (on_strand ? " (on a strand)" : "");
    }
  }
}

TEST(Runtime, ShutdownDestroysTasksStillWaiting) {
  auto [tx, rx] = channel<int>();
  auto token = std::make_shared<int>(0);
  {
    Runtime rt(2);
    spawn(rt.executor(),
          [](Receiver<int> rx, [[maybe_unused]] std::shared_ptr<int> hold) -> asio::awaitable<void> {
            co_await rx.recv();  // never answered
          }(std::move(rx), token));
    std::this_thread::sleep_for(20ms);
  }
  // The waiting task (and what it held) is gone; its channel is closed.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace va::async
