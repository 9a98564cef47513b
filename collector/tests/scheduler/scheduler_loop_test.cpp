// Scenarios of the running scheduler loop on the multi-threaded runtime, with
// a fast tick (20 ms) and the fake source kind.
#include <gtest/gtest.h>

#include <thread>

#include "collector/tests/scheduler/rig.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"

namespace va::testing {
namespace {

using namespace std::chrono_literals;

const ItemId kA = ItemId::item(1);

// Each test gets a scheduler that is built but not started. start moves it into the runtime's
// loop; after that, commands go through handle, and answers come back by blocking on the runtime.
class SchedulerLoop : public ::testing::Test {
 protected:
  SchedulerLoop() {
    auto [tx, rx] = async::channel<Event>();
    events.emplace(std::move(rx));
    // A 20 ms tick keeps waits short. max_executions is read here, so a test that changes it must
    // build the scheduler again, as GlobalAndPerAddressLimits does.
    auto s = Scheduler::create(std::move(tx), max_executions, 20, std::nullopt, fake.kinds);
    s.set_clock(clock.fn());
    scheduler.emplace(std::move(s));
  }
  // The handle goes first so the loop sees its last sender drop, held runs are released next, and
  // the runtime shuts down last.
  ~SchedulerLoop() override {
    handle.reset();
    fake.controller->release();
    runtime.shutdown();
  }
  // The scheduler is moved out of its optional, so any setup on it must come before this, and
  // start may be called only once.
  void start() { handle.emplace(std::move(*scheduler).start(runtime.executor())); }

  // Waits for an event on the session's side.
  std::optional<Event> next_event(std::chrono::milliseconds timeout = 6000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Polls every 2 ms rather than blocking, since the test thread is not on the runtime; nullopt
    // means nothing came within the timeout.
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = events->try_recv()) return std::move(*e);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  template <typename T, typename Make>
  std::optional<T> ask(Make make) {
    auto [tx, rx] = async::oneshot<T>();
    handle->send(make(std::move(tx)));
    return runtime.block_on(rx.recv());
  }

  uint64_t max_executions = 1000;
  // Declared before the members built after it, so it outlives them and also catches the records
  // written during their teardown.
  log::ScopedCapture capture;
  FakeKind fake;
  FakeClock clock;
  async::Runtime runtime{4};
  std::optional<async::Receiver<Event>> events;
  std::optional<Scheduler> scheduler;
  std::optional<SchedulerHandle> handle;
};

// With a 10 s tick, the 6 s default of wait_runs can pass only if the first tick runs at start.
TEST_F(SchedulerLoop, FirstTickIsImmediate) {
  // A tick of 10 s: only the first tick, due at start, can run the item soon.
  auto [tx, rx] = async::channel<Event>();
  // A scheduler of its own, so the 10 s tick applies; the fixture's scheduler is left unstarted.
  auto s = Scheduler::create(std::move(tx), 1000, 10'000, std::nullopt, fake.kinds);
  s.execute(command::ScheduleItem{kA, kFakeType, fake_args("x"), {}, 60, 0, std::nullopt});
  auto h = std::move(s).start(runtime.executor());
  EXPECT_TRUE(fake.controller->wait_runs(1));
  EXPECT_EQ(capture.sink().count("Scheduler tick: 10000ms", "scheduler"), 1u);
}

TEST_F(SchedulerLoop, IntervalRunsFromTheEndAndNeverOverlaps) {
  start();
  handle->send(command::ScheduleItem{kA, kFakeType, fake_args("x"), {}, 60, 0, std::nullopt});
  ASSERT_TRUE(fake.controller->wait_runs(1));
  // Held: however late it gets, the item is not started again.
  clock.advance(600);
  // The 100 ms sleep gives the 20 ms tick about five chances to start the item again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.controller->run_count(kA), 1u);

  // ItemDone is booked on the loop's thread, so the next run is polled until it equals the clock's
  // now plus 60; the wait gives up after 10 s.
  fake.controller->release();
  // The next run is due 60 s after the end, not after the start.
  auto next = ask<std::optional<DateTime>>([](auto tx) { return command::GetNextRunAt{kA, std::move(tx)}; });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (next && *next && (*next)->unix_seconds() != clock.now().unix_seconds() + 60 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    next = ask<std::optional<DateTime>>([](auto tx) { return command::GetNextRunAt{kA, std::move(tx)}; });
  }
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->unix_seconds(), clock.now().unix_seconds() + 60);
  // 59 s after the end the item is not yet due; one more second makes it due.
  clock.advance(59);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.controller->run_count(kA), 1u);
  clock.advance(1);
  EXPECT_TRUE(fake.controller->wait_runs(2));
}

TEST_F(SchedulerLoop, GlobalAndPerAddressLimits) {
  max_executions = 3;
  {
    auto [tx, rx] = async::channel<Event>();
    events.emplace(std::move(rx));
    auto s = Scheduler::create(std::move(tx), max_executions, 20, std::nullopt, fake.kinds);
    s.set_clock(clock.fn());
    scheduler.emplace(std::move(s));
  }
  start();
  // Group 1 gives one address with a per-address limit of 1. Items 1 and 2 belong to it; items 3
  // to 6 belong to no group.
  handle->add_config(1, args({{"net.address", Value::from_string("10.0.0.1")},
                              {"system.max_executions", Value::from_i64(1)}}));
  for (int i = 1; i <= 2; ++i) {
    handle->send(command::ScheduleItem{ItemId::item(i), kFakeType, fake_args("x"), {1}, 60, 0, std::nullopt});
  }
  for (int i = 3; i <= 6; ++i) {
    handle->send(command::ScheduleItem{ItemId::item(i), kFakeType, fake_args("x"), {}, 60, 0, std::nullopt});
  }
  // One of the address's two items and two of the four others: three in all.
  ASSERT_TRUE(fake.controller->wait_runs(3));
  // Leaves time for a fourth run to start if the limits let one through.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.controller->runs().size(), 3u);
  EXPECT_EQ(fake.controller->run_count(ItemId::item(1)) + fake.controller->run_count(ItemId::item(2)), 1u);
  EXPECT_EQ(ask<uint64_t>([](auto tx) {
              return command::GetAddressRunningCount{Value::from_string("10.0.0.1"), std::move(tx)};
            }),
            1u);
  auto stats = ask<SchedulerStats>([](auto tx) { return command::GetStats{std::move(tx)}; });
  EXPECT_EQ(stats->running, 3u);

  // Ending every run lets the rest start, a few at a time.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Each pass ends every held run, and new runs start at the next 20 ms tick, still one at a time
  // on the address. With interval 60 on a clock that does not move, no item runs twice.
  while (fake.controller->runs().size() < 6 && std::chrono::steady_clock::now() < give_up) {
    fake.controller->release();
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(fake.controller->run_count(ItemId::item(i)), 1u) << i;
}

// fail makes the fake skip holding its emitter, so the run ends at once.
TEST_F(SchedulerLoop, FailingRunGivesOneErrorRecordAndOneErrorEvent) {
  start();
  handle->send(
      command::ScheduleItem{kA,
                            kFakeType,
                            args({{"text", Value::from_string("eth7")}, {"fail", Value::from_bool(true)}}),
                            {},
                            60,
                            0,
                            std::nullopt});
  auto event = next_event();
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->get_if<ErrorEvent>());
  EXPECT_EQ(event->get_if<ErrorEvent>()->message.view(), "Network interface not found: eth7");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(next_event(10ms));
  EXPECT_EQ(
      capture.sink().count("Error running source Item(1): Network interface not found: eth7", "scheduler"),
      1u);
  EXPECT_EQ(fake.controller->runs().size(), 1u);
}

// Interval 0 makes the item due again as soon as its run is booked, so the second run must get the
// state 9 that the first one set.
TEST_F(SchedulerLoop, StateIsHandedBackBeforeTheNextRun) {
  start();
  handle->send(command::ScheduleItem{kA,
                                     kFakeType,
                                     args({{"text", Value::from_string("x")}, {"emit", Value::from_i64(9)}}),
                                     {},
                                     0,
                                     0,
                                     std::nullopt});
  ASSERT_TRUE(fake.controller->wait_runs(1));
  fake.controller->release();
  ASSERT_TRUE(fake.controller->wait_runs(2));
  auto runs = fake.controller->runs();
  EXPECT_EQ(runs[0].state, std::nullopt);
  EXPECT_EQ(runs[1].state, 9);
}

// test_source runs outside the schedule: its origin is ItemId::none, the text is not rendered even
// though config 1 defines host, there is no state, and trace reads true.
TEST_F(SchedulerLoop, TestRunHasNoStateNoRenderAndTraceOn) {
  start();
  handle->add_config(1, args({{"host", Value::from_string("alpha")}}));
  auto result = runtime.block_on(handle->test_source(kFakeType,
                                                     args({{"text", Value::from_string("{host}")},
                                                           {"emit", Value::from_i64(3)},
                                                           {"hold", Value::from_bool(false)}}),
                                                     {}, {1}));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);  // the value; the state message is left out
  EXPECT_EQ((*result)[0].kind(), Event::Kind::Value);
  EXPECT_EQ((*result)[0].origin_id(), ItemId::none());
  auto runs = fake.controller->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text, "{host}");
  EXPECT_EQ(runs[0].state, std::nullopt);
  EXPECT_EQ(runs[0].trace, true);
  EXPECT_FALSE(next_event(50ms));  // nothing reaches the session's channel

  // A kind the factory cannot create fails the request itself rather than giving an error event.
  auto refused = runtime.block_on(handle->test_source(SourceType::Systemd, {}, {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SourceCreateError: not yet implemented");

  // A failing run is still a successful request: its error comes back as the only event of the
  // result and is logged once.
  auto failing = runtime.block_on(handle->test_source(
      kFakeType, args({{"text", Value::from_string("e0")}, {"fail", Value::from_bool(true)}}), {}, {}));
  ASSERT_TRUE(failing);
  ASSERT_EQ(failing->size(), 1u);
  EXPECT_EQ((*failing)[0].get_if<ErrorEvent>()->message.view(), "Network interface not found: e0");
  EXPECT_EQ(capture.sink().count("Error running test source: Network interface not found: e0", "scheduler"),
            1u);
}

// The loop ends only when the last copy of its handle is dropped, so dropping one of two copies
// must not log a receive error.
TEST_F(SchedulerLoop, DroppingEveryHandleEndsTheLoop) {
  start();
  handle->send(command::ScheduleItem{kA, kFakeType, fake_args("x"), {}, 60, 0, std::nullopt});
  ASSERT_TRUE(fake.controller->wait_runs(1));
  auto copy = *handle;
  handle.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture.sink().count("Error receiving next command", "scheduler"), 0u);
  { auto last = std::move(copy); }
  // The loop ends, and with it the session's event channel.
  std::optional<async::Receiver<Event>::TryRecvError> end;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto r = events->try_recv();
    // Only Closed counts as the end; an open channel that is merely empty keeps the poll going.
    if (!r && r.error() == async::Receiver<Event>::TryRecvError::Closed) {
      end = r.error();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(end);
  EXPECT_EQ(capture.sink().count("Error receiving next command", "scheduler"), 1u);
  // A run still going on only warns when it reports.
  fake.controller->release();
  EXPECT_EQ(capture.sink().count("Error emitting msg: sending on a closed channel", "emitter"), 1u);

  // Commands sent to a gone loop are logged and dropped, emitters released.
  auto [tx, rx] = async::channel<SchedulerMessage>();
  // The receiver is dropped when the lambda returns, so every send through this handle finds the
  // channel closed.
  SchedulerHandle gone = [&] {
    auto [ctx, crx] = async::channel<SchedulerCommand>();
    return SchedulerHandle(std::move(ctx));
  }();
  // The failed send drops the command and its emitter, and the emitter sends its ItemDone to rx as
  // it goes.
  gone.send(command::RunItem{kA, MessageEmitter(kA, std::nullopt, tx)});
  EXPECT_EQ(capture.sink().count("Error sending command: sending on a closed channel", "scheduler"), 1u);
  EXPECT_TRUE(rx.try_recv());  // the ItemDone of the dropped command's emitter
}

}  // namespace
}  // namespace va::testing
