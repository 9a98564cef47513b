// The scheduler's commands and tick work, driven step by step on a clock the
// tests move by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "collector/tests/scheduler/rig.hpp"
#include "core/src/log/log.hpp"

namespace va::testing {
namespace {

// These appear as Item(1), Item(2) and Item(3) in the log records.
const ItemId kA = ItemId::item(1);
const ItemId kB = ItemId::item(2);
const ItemId kC = ItemId::item(3);

// A delay of 1 puts the first run one second after scheduling. Items with equal source arguments
// share one source, kept once and matched by hash.
TEST(Scheduler, ScheduleItemIsDueOneSecondLaterAndSharesSources) {
  Rig rig;
  const auto t0 = rig.clock.now();
  rig.scheduler.execute(command::ScheduleItem{kA, kFakeType, fake_args("x"), {}, 60, 1, std::nullopt});
  EXPECT_EQ(rig.next_run(kA), *DateTime::from_unix(t0.unix_seconds() + 1));
  EXPECT_EQ(rig.last_run(kA), std::nullopt);
  // An item never scheduled has no next run, so the answer is nullopt.
  EXPECT_EQ(rig.next_run(kB), std::nullopt);

  rig.schedule(kB, 60, fake_args("x"));
  EXPECT_EQ(rig.scheduler.stats().sources, 1u);
  rig.schedule(kC, 60, fake_args("y"));
  EXPECT_EQ(rig.scheduler.stats().sources, 2u);
  // kA and kB both have text x, so their source hashes match; kC's text y gives a different hash.
  EXPECT_EQ(rig.entry(kA).source_hash, rig.entry(kB).source_hash);
  EXPECT_NE(rig.entry(kA).source_hash, rig.entry(kC).source_hash);
}

// The hash of the arguments must take in the whole float: a hash of only the integer part would
// see 1.25 and 1.75 as the same 1 and share one source.
TEST(Scheduler, FloatArgumentsDifferingInTheFractionDoNotShareASource) {
  Rig rig;
  rig.schedule(kA, 60, args({{"text", Value::from_string("t")}, {"f", Value::from_f64(1.25)}}));
  rig.schedule(kB, 60, args({{"text", Value::from_string("t")}, {"f", Value::from_f64(1.75)}}));
  EXPECT_EQ(rig.scheduler.stats().sources, 2u);
}

// Mqtt is a kind the factory cannot create, and the fake reader refuses any arguments holding a
// key named missing. Both items are kept, due one second on, with no source.
TEST(Scheduler, RejectedSourceIsLoggedAndTheItemKeptWithoutOne) {
  Rig rig;
  log::ScopedCapture capture;
  const auto t0 = rig.clock.now();
  rig.scheduler.execute(command::ScheduleItem{kA, SourceType::Mqtt, {}, {}, 60, 1, std::nullopt});
  rig.scheduler.execute(
      command::ScheduleItem{kB, kFakeType, args({{"missing", Value()}}), {}, 60, 1, std::nullopt});
  EXPECT_EQ(capture.sink().count("not yet implemented", "scheduler"), 1u);
  EXPECT_EQ(capture.sink().count("Missing field: missing", "scheduler"), 1u);
  EXPECT_EQ(rig.next_run(kA), *DateTime::from_unix(t0.unix_seconds() + 1));
  EXPECT_EQ(rig.scheduler.stats().sources, 0u);

  // Due at every tick, reported once per entry.
  for (int tick = 0; tick < 5; ++tick) {
    // Five ticks with both items due would give ten reports if each tick reported; the counts
    // below expect one per item.
    rig.clock.advance(1);
    rig.scheduler.run_due_items();
  }
  EXPECT_EQ(capture.sink().count("Item Item(1) has no source", "scheduler"), 1u);
  EXPECT_EQ(capture.sink().count("Item Item(2) has no source", "scheduler"), 1u);
  EXPECT_EQ(rig.scheduler.stats().running, 0u);

  // A new source that fails again is reported again, once.
  rig.scheduler.execute(command::UpdateItemSource{kA, SourceType::Oracle, {}});
  rig.scheduler.run_due_items();
  rig.scheduler.run_due_items();
  EXPECT_EQ(capture.sink().count("Item Item(1) has no source", "scheduler"), 2u);

  // A working source ends the reports and the item runs.
  rig.scheduler.execute(command::UpdateItemSource{kA, kFakeType, fake_args("ok")});
  // kA is still due from the earlier ticks, so this single tick runs it with the new source.
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 1u);
  EXPECT_EQ(capture.sink().count("Item Item(1) has no source", "scheduler"), 2u);
}

// A forced interval replaces the one in ScheduleItem and is logged as a warning when the scheduler
// is made, yet a later SetItemInterval still changes it.
TEST(Scheduler, ForcedIntervalReplacesTheScheduledOne) {
  log::ScopedCapture capture;
  Rig rig(1000, 60);
  EXPECT_EQ(capture.sink().count("WARNING Forcing all items to run every 60 seconds", "scheduler"), 1u);
  rig.schedule(kA, 5, fake_args("x"));
  EXPECT_EQ(rig.entry(kA).interval, 60u);
  rig.scheduler.execute(command::SetItemInterval{kA, 300});
  EXPECT_EQ(rig.entry(kA).interval, 300u);
}

TEST(Scheduler, IntervalCommands) {
  // Each row: commands applied to an item of interval 60 that last ran at t0,
  // then the expected interval, saved interval and next run (relative to t0).
  struct Step {
    enum { Set, Reduce, Reset } op;
    uint32_t n = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t interval;
    std::optional<uint32_t> original;
    int64_t next_run;
  };
  // Worked row "reduce": the interval becomes 30, the old 60 is saved, and the next run is t0 +
  // 30. Worked row "set while reduced, then reset": the 120 goes into the saved interval while 30
  // stays in force, then the reset brings in 120 with a next run of t0 + 120.
  const std::vector<Case> cases = {
      {"reduce then reset", {{Step::Reduce, 30}, {Step::Reset}}, 60, std::nullopt, 60},
      {"reduce twice keeps the first saved",
       {{Step::Reduce, 30}, {Step::Reduce, 10}, {Step::Reset}},
       60,
       std::nullopt,
       60},
      {"reduce to the same is nothing", {{Step::Reduce, 60}}, 60, std::nullopt, 60},
      {"reduce", {{Step::Reduce, 30}}, 30, 60, 30},
      {"set while reduced applies after reset", {{Step::Reduce, 30}, {Step::Set, 120}}, 30, 120, 30},
      {"set while reduced, then reset",
       {{Step::Reduce, 30}, {Step::Set, 120}, {Step::Reset}},
       120,
       std::nullopt,
       120},
      {"reset when not reduced is nothing", {{Step::Reset}}, 60, std::nullopt, 60},
      {"set rebases on the last run", {{Step::Set, 10}}, 10, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    // A fresh rig for each row, so no interval or log record carries over.
    Rig rig;
    // hold false ends the run as soon as it starts, so the pump below books it at once.
    rig.schedule(kA, 60, args({{"text", Value::from_string("x")}, {"hold", Value::from_bool(false)}}));
    rig.scheduler.run_due_items();
    rig.pump();  // the run ends at t0: last_run = t0, next_run = t0 + 60
    const int64_t t0 = rig.clock.now().unix_seconds();
    ASSERT_EQ(rig.last_run(kA), rig.clock.now()) << c.name;
    // Moving 5 s on shows that the next run is based on the last run, not on now: Set 10 gives t0
    // + 10, not t0 + 15.
    rig.clock.advance(5);
    capture.sink().clear();
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Step::Set: rig.scheduler.execute(command::SetItemInterval{kA, s.n}); break;
        case Step::Reduce: rig.scheduler.execute(command::ReduceItemInterval{kA, s.n}); break;
        case Step::Reset: rig.scheduler.execute(command::ResetItemInterval{kA}); break;
      }
    }
    const auto& e = rig.entry(kA);
    EXPECT_EQ(e.interval, c.interval) << c.name;
    EXPECT_EQ(e.original_interval, c.original) << c.name;
    EXPECT_EQ(e.next_run.unix_seconds() - t0, c.next_run) << c.name;
    // Rows with "nothing" in their name must leave the log empty, showing the command changed
    // nothing.
    if (std::string_view(c.name).find("nothing") != std::string_view::npos) {
      EXPECT_TRUE(capture.sink().entries().empty()) << c.name;
    }
  }
}

// A reduce and a reset of a known item each give one record, and each interval command on an
// unknown item logs that the item is not found.
TEST(Scheduler, IntervalLogRecordsAndUnknownItems) {
  Rig rig;
  log::ScopedCapture capture;
  rig.schedule(kA, 60, fake_args("x"));
  rig.scheduler.execute(command::ReduceItemInterval{kA, 30});
  rig.scheduler.execute(command::ResetItemInterval{kA});
  EXPECT_EQ(capture.sink().count("Updating item Item(1) interval to 30", "scheduler"), 1u);
  EXPECT_EQ(capture.sink().count("Resetting item Item(1) interval to 60", "scheduler"), 1u);
  rig.scheduler.execute(command::SetItemInterval{kB, 1});
  rig.scheduler.execute(command::ReduceItemInterval{kB, 1});
  rig.scheduler.execute(command::ResetItemInterval{kB});
  EXPECT_EQ(capture.sink().count("Item Item(2) not found", "scheduler"), 3u);
  // Silently ignored for unknown items.
  rig.scheduler.execute(command::UpdateItemSource{kB, kFakeType, fake_args("x")});
  rig.scheduler.execute(command::UnscheduleItem{kB});
  rig.scheduler.execute(command::SetItemConfigTree{kB, {1}});
  // Two interval records plus three not-found records make five; the last three commands add none.
  EXPECT_EQ(capture.sink().entries().size(), 5u);
}

// The run ends at t0 with interval 600. At t0 + 100, a reduce to 10 puts the next run at t0 + 10,
// already past, so the very next tick runs it.
TEST(Scheduler, RebaseIntoThePastMakesTheItemDueAtTheNextTick) {
  Rig rig;
  rig.schedule(kA, 600, args({{"text", Value::from_string("x")}, {"hold", Value::from_bool(false)}}));
  rig.scheduler.run_due_items();
  rig.pump();
  rig.clock.advance(100);
  rig.scheduler.execute(command::ReduceItemInterval{kA, 10});  // last run + 10 lies in the past
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 2u);
}

// Scheduling the same item again, even with the same arguments, drops its last run, saved interval
// and last duration.
TEST(Scheduler, SchedulingAgainReplacesTheEntry) {
  Rig rig;
  rig.schedule(kA, 60, args({{"text", Value::from_string("x")}, {"hold", Value::from_bool(false)}}));
  rig.scheduler.run_due_items();
  rig.pump();
  ASSERT_TRUE(rig.last_run(kA));
  rig.scheduler.execute(command::ReduceItemInterval{kA, 10});
  rig.schedule(kA, 60, fake_args("x"), {}, 1);
  EXPECT_EQ(rig.last_run(kA), std::nullopt);
  EXPECT_EQ(rig.entry(kA).original_interval, std::nullopt);
  EXPECT_EQ(rig.entry(kA).last_duration_ms, std::nullopt);
}

TEST(Scheduler, ConfigGroupsAndAddressHash) {
  Rig rig;
  // Group 7 appears twice in kA's tree; removing config 7 takes out every occurrence, leaving only
  // 3.
  rig.schedule(kA, 60, fake_args("x"), {7, 3, 7});
  rig.schedule(kB, 60, fake_args("x"), {3});
  rig.scheduler.execute(command::RemoveConfig{7});
  EXPECT_EQ(rig.entry(kA).config_tree, (ConfigTree{3}));
  EXPECT_EQ(rig.entry(kB).config_tree, (ConfigTree{3}));

  // An address added after scheduling does not give the item an address hash.
  rig.scheduler.execute(command::AddConfig{3, args({{"net.address", Value::from_string("10.0.0.1")}})});
  EXPECT_EQ(rig.entry(kA).address_hash, std::nullopt);
  rig.schedule(kC, 60, fake_args("x"), {3});
  // The address hash is the digest of the net.address value, taken when the item is scheduled.
  EXPECT_EQ(rig.entry(kC).address_hash, Value::from_string("10.0.0.1").digest());
  // An address that no item uses has a running count of 0.
  EXPECT_EQ(rig.address_count(Value::from_string("10.0.0.9")), 0u);

  auto stats = rig.scheduler.stats();
  // One group and one variable: those added by AddConfig 3.
  EXPECT_EQ(stats.config_groups, 1u);
  EXPECT_EQ(stats.variables, 1u);
}

TEST(Scheduler, RendersWithTheItemsVariablesAndHandsBackItsState) {
  Rig rig;
  log::ScopedCapture capture;
  rig.scheduler.execute(command::AddConfig{1, args({{"host", Value::from_string("alpha")}})});
  // Interval 0 keeps the item due after each run. The text uses host from group 1, and emit makes
  // each run send a value and set a state of 42.
  rig.schedule(kA, 0, args({{"text", Value::from_string("at {host}")}, {"emit", Value::from_i64(42)}}), {1});
  rig.scheduler.run_due_items();
  // Released before the pump, so the run's value, state and ItemDone are all in the channel to be
  // booked.
  rig.fake.controller->release();
  rig.pump();
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 1u);  // the value; the state is kept, not forwarded
  EXPECT_EQ(events[0].kind(), Event::Kind::Value);
  EXPECT_EQ(rig.scheduler.stats().states, 1u);

  rig.scheduler.run_due_items();  // interval 0: due again at once
  auto runs = rig.fake.controller->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, "at alpha");
  EXPECT_EQ(runs[0].state, std::nullopt);
  EXPECT_EQ(runs[1].state, 42);

  // RunItem uses the rendered source and the state too, outside the limits.
  auto [tx, rx] = async::channel<SchedulerMessage>();
  // RunItem starts kA at once even though its second run is still held, with the emitter sending
  // to tx rather than to the scheduler's channel.
  rig.scheduler.execute(command::RunItem{kA, MessageEmitter(kA, std::nullopt, tx)});
  runs = rig.fake.controller->runs();
  ASSERT_EQ(runs.size(), 3u);
  // Two ticks ran kA and each logged a Running record; the manual run logs a record of its own.
  EXPECT_EQ(capture.sink().count("Running item Item(1) [[1]]", "scheduler"), 2u);
  EXPECT_EQ(capture.sink().count("Manually running item Item(1) [[1]]", "scheduler"), 1u);
  // Only the first run was released and pumped; the second and third are still held, so one
  // ItemDone has been booked.
  EXPECT_EQ(capture.sink().count("Item Done: Item(1)", "scheduler"), 1u);
  EXPECT_EQ(
      capture.sink().count_containing("Got event: Value(ValueEvent { origin_id: Item(1), identifier: None, "),
      1u);
  EXPECT_EQ(runs[2].text, "at alpha");
  EXPECT_EQ(runs[2].state, 42);
  // A RunItem run leaves system.enable_trace unset.
  EXPECT_EQ(runs[2].trace, std::nullopt);

  // A test run: no render, no state, trace on, and the request's settings win.
  rig.scheduler.execute(command::TestSource{*rig.fake.kinds->create(kFakeType, fake_args("at {host}")),
                                            {1},
                                            args({{"system.enable_trace", Value::from_bool(false)}}),
                                            MessageEmitter(ItemId::none(), std::nullopt, tx)});
  runs = rig.fake.controller->runs();
  ASSERT_EQ(runs.size(), 4u);
  // The source from the factory is run as made, so its text stays unrendered.
  EXPECT_EQ(runs[3].text, "at {host}");
  EXPECT_EQ(runs[3].state, std::nullopt);
  // The request's settings give system.enable_trace false, yet the run reads trace as true.
  EXPECT_EQ(runs[3].trace, true);
  EXPECT_EQ(runs[3].item_id, ItemId::none());
}

// The stop's last flush: what ended runs emitted and still waits in the
// scheduler's own channel is forwarded, in order, before the answer. From
// then on no run starts (due items, RunItem, TestSource), and what a run
// still in progress emits is dropped instead of forwarded, counted in one
// record when the scheduler goes. Until they are forwarded, the events (and
// only they, not the runs' other messages) count as unforwarded, for a stop
// cut while the scheduler does not answer.
TEST(Scheduler, FinalFlushForwardsWhatWaitsThenStartsNoRunAndForwardsNothing) {
  // Only warnings and above are captured, so the record of dropped events and any per-event drop
  // warning are what can show.
  log::ScopedCapture capture(log::Level::Warn);
  {
    Rig rig;
    // There is no text argument; each run emits a value and sets a state, and is then held.
    rig.schedule(kA, 0, args({{"emit", Value::from_i64(1)}}));
    rig.schedule(kB, 0, args({{"emit", Value::from_i64(2)}}));
    rig.scheduler.run_due_items();
    // Only A ends. Its messages and B's value and state wait unread in the scheduler's channel,
    // since nothing has pumped.
    rig.fake.controller->release(kA);
    ASSERT_GE(rig.scheduler.messages()->len(), 2u);
    ASSERT_TRUE(rig.take_events().empty()) << "nothing forwarded yet";
    // Two: the value events of A and B. State messages and ItemDone are not counted.
    EXPECT_EQ(rig.scheduler.unforwarded_events(), 2u);
    // The flush answers true after forwarding what waited, in the order it arrived: A's value
    // before B's.
    auto flushed = rig.ask<bool>([](auto tx) { return command::FinalFlush{std::move(tx)}; });
    EXPECT_EQ(flushed, true);
    EXPECT_TRUE(rig.scheduler.stopped());
    EXPECT_EQ(rig.scheduler.messages()->len(), 0u);
    auto events = rig.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(rig.scheduler.unforwarded_events(), 0u);
    EXPECT_EQ(events[0].origin_id(), kA);
    EXPECT_EQ(events[1].origin_id(), kB);
    EXPECT_EQ(rig.scheduler.stats().running, 1u) << "the ended run is booked, B still runs";

    // B ends after the flush, and both items are due again.
    rig.fake.controller->release(kB);
    // An event handed straight to on_message, with no emitter that counted it, is dropped. Taking
    // it must leave the unforwarded count at 0 rather than below, and it is the one drop recorded
    // when the rig goes.
    rig.scheduler.on_message(
        Event(ValueEvent{kB, std::nullopt, DateTime::now(), Value::from_i64(3), std::nullopt}));
    rig.pump();
    EXPECT_EQ(rig.scheduler.stats().running, 0u);
    EXPECT_EQ(rig.scheduler.unforwarded_events(), 0u) << "an event no emitter counted is not let go";
    // Both items are due again 10 s later, but the tick, RunItem and TestSource below start
    // nothing.
    rig.clock.advance(10);
    auto [tx, rx] = async::channel<SchedulerMessage>();
    rig.scheduler.run_due_items();
    rig.scheduler.execute(command::RunItem{kA, MessageEmitter(kA, std::nullopt, tx)});
    rig.scheduler.execute(command::TestSource{*rig.fake.kinds->create(kFakeType, fake_args("t")),
                                              {},
                                              {},
                                              MessageEmitter(ItemId::none(), std::nullopt, tx)});
    EXPECT_EQ(rig.fake.controller->runs().size(), 2u) << "no run started after the flush";
    EXPECT_EQ(rig.scheduler.stats().running, 0u);
    EXPECT_TRUE(rig.take_events().empty()) << "nothing forwarded after the flush";
    EXPECT_EQ(capture.sink().count_containing("were dropped"), 0u) << "counted when the scheduler goes";
  }
  // The single dropped event is the one handed to on_message above.
  EXPECT_EQ(capture.sink().count("1 events emitted after the stop began were dropped", "scheduler"), 1u);
  EXPECT_EQ(capture.sink().count_containing("Dropped an event"), 0u) << "not read as a full room";
}

TEST(Scheduler, RunItemOfAnUnknownItemWarnsAndReleasesTheEmitter) {
  Rig rig;
  log::ScopedCapture capture;
  auto [tx, rx] = async::channel<SchedulerMessage>();
  // kB is not scheduled, so the command is refused with a warning.
  rig.scheduler.execute(command::RunItem{kB, MessageEmitter(kB, std::nullopt, tx)});
  EXPECT_EQ(capture.sink().count("run_item: item not found (Item(2))", "scheduler"), 1u);
  auto done = rx.try_recv();
  ASSERT_TRUE(done);
  // Dropping the unused emitter sends ItemDone to its channel.
  EXPECT_TRUE(std::holds_alternative<ItemDoneMessage>(done->data()));
}

TEST(Scheduler, FailingRunGivesOneErrorAndOneErrorEventAndEndsAtOnce) {
  Rig rig;
  log::ScopedCapture capture;
  // fail makes the fake skip holding its emitter, so the run ends within the tick.
  rig.schedule(kA, 30, args({{"text", Value::from_string("eth9")}, {"fail", Value::from_bool(true)}}));
  rig.scheduler.run_due_items();
  rig.pump();
  EXPECT_EQ(
      capture.sink().count("Error running source Item(1): Network interface not found: eth9", "scheduler"),
      1u);
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].get_if<ErrorEvent>());
  EXPECT_EQ(events[0].get_if<ErrorEvent>()->message.view(), "Network interface not found: eth9");
  EXPECT_EQ(rig.scheduler.stats().running, 0u);
  EXPECT_EQ(rig.scheduler.stats().completed_runs, 1u);
  // The clock has not moved, so the next run is the end (now) plus the interval of 30.
  EXPECT_EQ(rig.next_run(kA), *DateTime::from_unix(rig.clock.now().unix_seconds() + 30));
}

// A run's error text can quote what a template made of a secret variable;
// the log record shows *** in its place, the Error event keeps the text.
TEST(Scheduler, ErrorRecordsMaskTheValuesOfSecretVariables) {
  Rig rig;
  log::ScopedCapture capture;
  // The values of snmp.community, Db.PassWord and the test run's api_token are masked in records,
  // and host is not; the integer value is masked too.
  rig.scheduler.execute(
      command::AddConfig{1, args({{"snmp.community", Value::from_string("COMMUNITY-S3CRET")},
                                  {"host", Value::from_string("alpha")}})});
  rig.scheduler.execute(command::AddConfig{2, args({{"Db.PassWord", Value::from_i64(424242)}})});
  auto failing = [](std::string_view text) {
    return args({{"text", Value::from_string(text)}, {"fail", Value::from_bool(true)}});
  };
  rig.schedule(kA, 30, failing("{snmp.community} + {host}"), {1});
  // kB's tree names group 2 before group 1, so its text draws on both groups.
  rig.schedule(kB, 30, failing("{host} {Db.PassWord}"), {2, 1});
  rig.scheduler.run_due_items();
  rig.pump();

  auto [tx, rx] = async::channel<SchedulerMessage>();
  // A manual run of kA gives the third error record, the same as the first.
  rig.scheduler.execute(command::RunItem{kA, MessageEmitter(kA, std::nullopt, tx)});
  // A test run: the settings are a layer of their own.
  rig.scheduler.execute(command::TestSource{*rig.fake.kinds->create(kFakeType, failing("key hunter2!")),
                                            {1},
                                            args({{"api_token", Value::from_string("hunter2")}}),
                                            MessageEmitter(ItemId::none(), std::nullopt, tx)});

  // Items due at the same time start in no particular order: compared sorted.
  std::vector<std::string> records = {
      "Error running source Item(1): Network interface not found: *** + alpha",
      "Error running source Item(2): Network interface not found: alpha ***",
      "Error running source Item(1): Network interface not found: *** + alpha",
      "Error running test source: Network interface not found: key ***!",
  };
  // Only Error records are compared here; the Error event texts are checked separately below.
  std::vector<std::string> logged;
  for (const auto& e : capture.sink().entries()) {
    if (e.level == log::Level::Error) logged.push_back(e.message);
  }
  std::sort(records.begin(), records.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, records);
  // No record of any level may hold a secret value, even as part of a longer text.
  for (const auto& e : capture.sink().entries()) {
    EXPECT_EQ(e.message.find("COMMUNITY-S3CRET"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("424242"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  }

  // The events, from the scheduler's channel and from tx, keep the unmasked text.
  std::vector<std::string> sent;
  for (const auto& e : rig.take_events()) sent.emplace_back(e.get_if<ErrorEvent>()->message.view());
  while (auto m = rx.try_recv()) {
    if (auto* e = std::get_if<Event>(&m->data())) sent.emplace_back(e->get_if<ErrorEvent>()->message.view());
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"Network interface not found: COMMUNITY-S3CRET + alpha",
                                            "Network interface not found: COMMUNITY-S3CRET + alpha",
                                            "Network interface not found: alpha 424242",
                                            "Network interface not found: key hunter2!"}));
}

TEST(Scheduler, RunEndBooksTimesAndDurations) {
  Rig rig;
  rig.schedule(kA, 60, fake_args("x"));
  rig.scheduler.run_due_items();
  // A second tick while the held run goes on must not start it again.
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 1u);  // never started while running
  // The run is held across a 7 s move of the clock: it ends at now after 7000 ms, and its next run
  // is now plus 60.
  rig.clock.advance(7);
  rig.fake.controller->release();
  rig.pump();
  const auto& e = rig.entry(kA);
  EXPECT_EQ(e.last_run, rig.clock.now());
  EXPECT_EQ(e.last_duration_ms, 7000u);
  EXPECT_EQ(e.next_run.unix_seconds(), rig.clock.now().unix_seconds() + 60);  // measured from the end
  rig.clock.advance(59);
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 1u);
  rig.clock.advance(1);
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 2u);

  // A run lasting 60 days saturates the duration.
  rig.clock.advance(60 * 86400);
  // 60 days is 5,184,000,000 ms, more than 4,294,967,295, the largest 32-bit value, so the
  // duration is capped there.
  rig.fake.controller->release();
  rig.pump();
  EXPECT_EQ(rig.entry(kA).last_duration_ms, 4294967295u);
  auto stats = rig.scheduler.stats();
  // The capped run is the longest seen, and both runs count as completed.
  EXPECT_EQ(stats.longest_item, kA);
  EXPECT_EQ(stats.longest_duration_ms, 4294967295u);
  EXPECT_EQ(stats.completed_runs, 2u);
}

// The limit of 2 lets two runs go; the rest wait and start oldest first as runs end.
TEST(Scheduler, GlobalLimitStartsOldestFirstAsRunsEnd) {
  Rig rig(2);
  log::ScopedCapture capture;
  // Next runs are given outright: item i was due 10 × i seconds ago, so item 5, due at now − 50,
  // is the oldest.
  for (int i = 5; i >= 1; --i) {
    // Item 5 is the oldest due, item 1 the newest.
    rig.scheduler.execute(
        command::ScheduleItem{ItemId::item(i),
                              kFakeType,
                              fake_args("x"),
                              {},
                              60,
                              0,
                              *DateTime::from_unix(rig.clock.now().unix_seconds() - 10 * i)});
  }
  rig.scheduler.run_due_items();
  auto runs = rig.fake.controller->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].item_id, ItemId::item(5));
  EXPECT_EQ(runs[1].item_id, ItemId::item(4));
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->runs().size(), 2u);
  // The full-limit record is checked with GE, so how many records each tick writes is left open.
  EXPECT_GE(capture.sink().count("Maximum number of items (2) already running, waiting for next iteration"),
            2u);

  // Ending item 5 frees one place, which goes to item 3, now the oldest due.
  rig.fake.controller->release(ItemId::item(5));
  rig.pump();
  rig.scheduler.run_due_items();
  runs = rig.fake.controller->runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].item_id, ItemId::item(3));
  EXPECT_EQ(rig.scheduler.stats().running, 2u);
}

// Random schedule changes, clock steps, run ends and ticks, checked against
// what a tick promises: only due items that are not running start, earliest
// next run first, as many as the global limit leaves room for, and every due
// item starts when there is room.
TEST(Scheduler, RandomChurnKeepsTheTickRules) {
  constexpr uint64_t kLimit = 6;
  constexpr int kIds = 40;
  log::ScopedCapture capture;
  Rig rig(kLimit);
  // A fixed seed makes every failure repeat from run to run.
  std::mt19937 random(20261214);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::set<int> scheduled;
  std::set<int> running;  // items whose runs are held (every third item holds its runs)
  for (int round = 0; round < 500; ++round) {
    // Zero to five changes per round, each on one of 40 items.
    for (int op = pick(6); op > 0; --op) {
      const int i = pick(kIds);
      const ItemId id = ItemId::item(i);
      // Schedule comes up twice as often as each other change. Texts from three values let items
      // share sources, only multiples of 3 hold their runs, intervals range from 0 to 3, and
      // delays from 0 to 2.
      switch (pick(6)) {
        case 0:
        case 1:
          rig.scheduler.execute(
              command::ScheduleItem{id,
                                    kFakeType,
                                    args({{"text", Value::from_string(fmt::format("t{}", pick(3)))},
                                          {"hold", Value::from_bool(i % 3 == 0)}}),
                                    {},
                                    static_cast<uint32_t>(pick(4)),
                                    static_cast<uint64_t>(pick(3)),
                                    std::nullopt});
          scheduled.insert(i);
          break;
        case 2:
          rig.scheduler.execute(command::UnscheduleItem{id});
          scheduled.erase(i);
          break;
        case 3: rig.scheduler.execute(command::SetItemInterval{id, static_cast<uint32_t>(pick(4))}); break;
        case 4: rig.scheduler.execute(command::ReduceItemInterval{id, static_cast<uint32_t>(pick(4))}); break;
        default: rig.scheduler.execute(command::ResetItemInterval{id}); break;
      }
    }
    // Half the rounds end one held run, picked from the model's own set so that the model stays in
    // step with the controller.
    if (pick(2) == 0 && !running.empty()) {
      const int i = *std::next(running.begin(), pick(static_cast<int>(running.size())));
      rig.fake.controller->release(ItemId::item(i));
      running.erase(i);
    }
    rig.pump();
    // A step of 0 to 2 seconds; a step of 0 tests a tick with no time passed.
    rig.clock.advance(pick(3));

    std::vector<std::pair<DateTime, int>> due;
    for (int i : scheduled) {
      const auto next = rig.next_run(ItemId::item(i));
      ASSERT_TRUE(next);
      // The model's due list: scheduled, not held, and with a next run at or before now.
      if (!running.contains(i) && *next <= rig.clock.now()) due.emplace_back(*next, i);
    }
    // Runs that did not hold ended at once and were booked by the pump, so only held runs count.
    ASSERT_EQ(rig.scheduler.stats().running, running.size()) << "round " << round;
    // The room left under the limit, for example 6 − 4 held = 2.
    const std::size_t room = kLimit > running.size() ? kLimit - running.size() : 0;
    const std::size_t before = rig.fake.controller->runs().size();
    rig.scheduler.run_due_items();
    const auto runs = rig.fake.controller->runs();
    std::vector<std::pair<DateTime, int>> started;
    // Each new run must be due, start only once, and come no earlier in next-run order than the
    // run before it.
    for (std::size_t r = before; r < runs.size(); ++r) {
      const int i = static_cast<int>(runs[r].item_id.id);
      auto found = std::find_if(due.begin(), due.end(), [i](const auto& d) { return d.second == i; });
      ASSERT_NE(found, due.end()) << "round " << round << ": item " << i << " started without being due";
      ASSERT_TRUE(std::none_of(started.begin(), started.end(), [i](const auto& s) { return s.second == i; }))
          << "round " << round << ": item " << i << " started twice";
      if (!started.empty()) {
        EXPECT_LE(started.back().first, found->first) << "round " << round << ": later item started first";
      }
      started.push_back(*found);
      // Only items that hold their runs stay running in the model.
      if (i % 3 == 0) running.insert(i);
    }
    ASSERT_LE(started.size(), room) << "round " << round;
    // With room left, every due item must have started; when room ran out, any due item left out
    // must be no older than the last one started.
    if (started.size() < room) {
      EXPECT_EQ(started.size(), due.size()) << "round " << round << ": due items left with room to start";
    } else if (!started.empty()) {
      for (const auto& d : due) {
        const bool ran =
            std::any_of(started.begin(), started.end(), [&d](const auto& s) { return s.second == d.second; });
        if (!ran) {
          EXPECT_LE(started.back().first, d.first) << "round " << round << ": an older item was passed over";
        }
      }
    }
  }
}

TEST(Scheduler, PerAddressLimit) {
  struct Case {
    const char* name;
    std::optional<Value> limit;
    std::size_t started;  // of three due items on one address
  };
  // The text "2" and −1 mean no limit, so all three start; 0 still lets one through.
  const std::vector<Case> cases = {
      {"limit 2", Value::from_i64(2), 2},
      {"limit missing", std::nullopt, 3},
      {"limit as text", Value::from_string("2"), 3},
      {"limit -1", Value::from_i64(-1), 3},
      {"limit 0", Value::from_i64(0), 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    log::ScopedCapture capture;
    std::vector<std::pair<Text, Value>> vars;
    vars.reserve(2);
    vars.emplace_back("net.address", Value::from_string("10.1.1.1"));
    if (c.limit) vars.emplace_back("system.max_executions", *c.limit);
    rig.scheduler.execute(command::AddConfig{1, Object::from_pairs(vars)});
    // Interval 0 and group 1: all three items share the address and are due at once.
    for (int i = 1; i <= 3; ++i) rig.schedule(ItemId::item(i), 0, fake_args("x"), {1});
    rig.scheduler.run_due_items();
    EXPECT_EQ(rig.fake.controller->runs().size(), c.started) << c.name;
    EXPECT_EQ(rig.address_count(Value::from_string("10.1.1.1")), c.started) << c.name;
    if (c.started < 3) {
      const auto text = fmt::format(
          "Maximum number of items ({}) already running for group ({}), waiting for next iteration",
          c.started, Value::from_string("10.1.1.1").digest());
      // One held-back record for each item that did not start.
      EXPECT_EQ(capture.sink().count(text, "scheduler"), 3 - c.started) << c.name;
    }
    // One run ends: a held-back item may start, except with limit 0, where
    // an address that has a count (even 0 again) holds every item back.
    rig.fake.controller->release(rig.fake.controller->runs()[0].item_id);
    rig.pump();
    EXPECT_EQ(rig.address_count(Value::from_string("10.1.1.1")), c.started - 1) << c.name;
    rig.scheduler.run_due_items();
    // After one run ends: limit 2 lets one more start (3 runs), and limit 0 starts none (1). With
    // no limit, the ended item, due again with interval 0, runs once more (4).
    const std::size_t expected = c.started == 2 ? 3 : c.started == 1 ? 1 : 4;
    EXPECT_EQ(rig.fake.controller->runs().size(), expected) << c.name;
  }
}

TEST(Scheduler, UnscheduledRunStillReportsAndIsBooked) {
  Rig rig;
  rig.schedule(kA, 60, args({{"text", Value::from_string("x")}, {"emit", Value::from_i64(1)}}));
  // The run is still held while the item is unscheduled.
  rig.scheduler.run_due_items();
  rig.scheduler.execute(command::UnscheduleItem{kA});
  EXPECT_EQ(rig.next_run(kA), std::nullopt);
  rig.fake.controller->release();
  rig.pump();
  // The run's value still reaches the session after the item is gone.
  EXPECT_EQ(rig.take_events().size(), 1u);
  auto stats = rig.scheduler.stats();
  EXPECT_EQ(stats.running, 0u);
  EXPECT_EQ(stats.completed_runs, 1u);
  EXPECT_EQ(stats.states, 0u);  // the state of a run of an unscheduled item is not kept
  EXPECT_EQ(stats.scheduled, 0u);
  // An unscheduled item does not become the longest item.
  EXPECT_EQ(stats.longest_item, std::nullopt);
}

// The end of a run is booked to its item wherever the item is now: not to an
// item that took over its place in the schedule, and to the item itself when
// it was scheduled again while the run was in progress.
TEST(Scheduler, RunEndFollowsItsItemAcrossUnscheduleAndReschedule) {
  Rig rig;
  rig.schedule(kA, 60, fake_args("a"));
  rig.schedule(kB, 60, fake_args("b"));
  rig.scheduler.run_due_items();
  // Both runs are held, so both items count as running.
  ASSERT_EQ(rig.fake.controller->held(), 2u);
  rig.scheduler.execute(command::UnscheduleItem{kA});
  rig.scheduler.execute(command::UnscheduleItem{kB});
  rig.schedule(kC, 60, fake_args("c"));  // takes a freed place
  rig.schedule(kA, 60, fake_args("a"));  // back while its run goes on
  rig.scheduler.run_due_items();
  EXPECT_EQ(rig.fake.controller->run_count(kA), 1u);  // still running: not started again
  EXPECT_EQ(rig.fake.controller->run_count(kC), 1u);
  // A's and B's old runs, and C's new one.
  EXPECT_EQ(rig.scheduler.stats().running, 3u);

  rig.clock.advance(5);
  rig.fake.controller->release(kA);
  rig.fake.controller->release(kB);
  // B's end lowers the running count and adds a completed run, but touches no entry; C's entry
  // stays as it was.
  rig.pump();
  const auto& a = rig.entry(kA);
  EXPECT_EQ(a.last_run, rig.clock.now());
  EXPECT_EQ(a.last_duration_ms, 5000u);
  EXPECT_EQ(a.next_run.unix_seconds(), rig.clock.now().unix_seconds() + 60);
  const auto& c = rig.entry(kC);
  EXPECT_EQ(c.last_run, std::nullopt);
  EXPECT_EQ(c.last_duration_ms, std::nullopt);
  auto stats = rig.scheduler.stats();
  EXPECT_EQ(stats.running, 1u);  // C's run
  EXPECT_EQ(stats.completed_runs, 2u);

  rig.fake.controller->release(kC);
  rig.pump();
  EXPECT_EQ(rig.scheduler.stats().running, 0u);
  // C started before the 5 s step and ended after it, so it also lasted 5000 ms.
  EXPECT_EQ(rig.entry(kC).last_duration_ms, 5000u);
  rig.clock.advance(60);
  rig.scheduler.run_due_items();
  // 60 s after the ends, A and C are due again; B, which is gone, is not.
  EXPECT_EQ(rig.fake.controller->run_count(kA), 2u);
  EXPECT_EQ(rig.fake.controller->run_count(kB), 1u);  // unscheduled for good
  EXPECT_EQ(rig.fake.controller->run_count(kC), 2u);
}

TEST(Scheduler, SourcesAndStatesAreReleasedUnderChurn) {
  Rig rig;
  rig.scheduler.execute(command::AddConfig{1, args({{"v", Value::from_string("1")}})});
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) {
      const ItemId id = ItemId::item(i);
      rig.schedule(id, 0,
                   args({{"text", Value::from_string(fmt::format("r{}-{}", round, i))},
                         {"emit", Value::from_i64(i)},
                         {"hold", Value::from_bool(false)}}),
                   {1});
    }
    rig.scheduler.run_due_items();
    rig.pump();
    (void)rig.take_events();
    // One state per item: each of the 20 distinct sources set one.
    EXPECT_EQ(rig.scheduler.stats().states, 20u);
    for (int i = 0; i < 10; ++i) {
      rig.scheduler.execute(
          command::UpdateItemSource{ItemId::item(i), kFakeType, fake_args(fmt::format("u{}", round))});
    }
    auto stats = rig.scheduler.stats();
    EXPECT_EQ(stats.states, 10u);   // changed sources forget their states
    EXPECT_EQ(stats.sources, 11u);  // ten old ones and the shared new one
    for (int i = 0; i < 20; ++i) rig.scheduler.execute(command::UnscheduleItem{ItemId::item(i)});
    stats = rig.scheduler.stats();
    // Unscheduling all 20 items frees every source and every state.
    EXPECT_EQ(stats.sources, 0u);
    EXPECT_EQ(stats.states, 0u);
  }
}

TEST(Scheduler, RescheduleKeepsTheStateOnlyForTheSameSource) {
  Rig rig;
  rig.schedule(kA, 0,
               args({{"text", Value::from_string("x")},
                     {"emit", Value::from_i64(5)},
                     {"hold", Value::from_bool(false)}}));
  rig.scheduler.run_due_items();
  rig.pump();
  rig.schedule(kA, 0,
               args({{"text", Value::from_string("x")},
                     {"emit", Value::from_i64(5)},
                     {"hold", Value::from_bool(false)}}));
  // Same arguments give the same source hash, so the state of 5 is kept.
  EXPECT_EQ(rig.scheduler.stats().states, 1u);
  EXPECT_EQ(rig.scheduler.stats().sources, 1u);
  rig.schedule(kA, 0, fake_args("other"));
  // Other arguments drop the state, and the old source goes with it, leaving one.
  EXPECT_EQ(rig.scheduler.stats().states, 0u);
  EXPECT_EQ(rig.scheduler.stats().sources, 1u);
}

TEST(Scheduler, DumpSchedule) {
  Rig rig;
  // A directory per process id, so runs side by side do not share the file.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("va-dump-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "schedule.bin";
  auto dump = [&](std::filesystem::path p) {
    return *rig.ask<std::expected<void, IoError>>([&](auto tx) {
      return command::DumpSchedule{p, std::move(tx)};
    });
  };
  // With nothing scheduled, the dump succeeds but writes no file.
  EXPECT_TRUE(dump(path));
  EXPECT_FALSE(std::filesystem::exists(path));

  rig.schedule(kA, 60, fake_args("x"), {}, 1);
  // ItemId::none can be scheduled and dumped like any other item.
  rig.schedule(ItemId::none(), 60, fake_args("x"), {}, 2);
  ASSERT_TRUE(dump(path));
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(image, rig.scheduler.schedule_image());
  const std::string t1 = rig.next_run(kA)->to_rfc3339();
  const std::string t2 = rig.next_run(ItemId::none())->to_rfc3339();
  // The expected size is 8 bytes, plus 20 and 12 bytes beyond each item's RFC 3339 time text.
  EXPECT_EQ(image.size(), 8u + (4 + 8 + 8 + t1.size()) + (4 + 8 + t2.size()));
  EXPECT_EQ(image.substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_NE(image.find(std::string("\x01\0\0\0\x01\0\0\0\0\0\0\0", 12) + std::string(1, char(t1.size())) +
                       std::string(7, '\0') + t1),
            std::string::npos);
  EXPECT_NE(
      image.find(std::string("\0\0\0\0", 4) + std::string(1, char(t2.size())) + std::string(7, '\0') + t2),
      std::string::npos);

  // A missing parent directory fails the dump with the OS error text.
  auto failed = dump(dir / "missing" / "schedule.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

// A calculated item sends its expression with known variables filled in; an expr that is not text
// gives an Error event instead.
TEST(Scheduler, CalculatedItemSendsItsExpandedExpression) {
  Rig rig;
  log::ScopedCapture capture;
  rig.scheduler.execute(command::AddConfig{1, args({{"limit", Value::from_i64(5)}})});
  rig.schedule(kA, 60, args({{"expr", Value::from_string("{limit} + {absent}")}}), {1}, 0,
               SourceType::Calculated);
  rig.schedule(kB, 60, args({{"expr", Value::from_i64(5)}}), {1}, 0, SourceType::Calculated);
  rig.scheduler.run_due_items();
  rig.pump();
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    if (auto* x = e.get_if<ExprEvent>()) {
      EXPECT_EQ(x->origin_id, kA);
      ASSERT_TRUE(x->expr);
      // Compared through display, so {limit} must read as 5 while {absent} stays as written.
      EXPECT_EQ(x->expr->display(), Expr::parse("5 + {absent}")->display());
    } else {
      ASSERT_TRUE(e.get_if<ErrorEvent>());
      EXPECT_EQ(e.origin_id(), kB);
      EXPECT_TRUE(e.get_if<ErrorEvent>()->message.view().starts_with(
          "Expression parse error: Expression parse error: "));
    }
  }
  EXPECT_EQ(rig.scheduler.stats().running, 0u);
  // Both runs count as completed, and none is left running.
  EXPECT_EQ(rig.scheduler.stats().completed_runs, 2u);
}

}  // namespace
}  // namespace va::testing
