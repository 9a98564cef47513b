#include "collector/src/events/queued_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/log/log.hpp"

namespace va {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

Event value_event(int64_t item, std::size_t bytes, char fill = 'v') {
  return Event(ValueEvent{ItemId::item(item), std::nullopt, DateTime::now(),
                          Value::from_string(std::string(bytes, fill)), std::nullopt});
}

// A producer's charge that counts a fixed figure.
struct FixedCharge final : EventCharge::Holder {
  explicit FixedCharge(std::size_t n) : n(n) {}
  std::size_t bytes() const override { return n; }
  std::size_t n;
};

TEST(QueuedEventBytes, CountsContentsOfEveryKind) {
  const std::size_t big = 4 * kMiB;
  Array rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(Value::from_string(std::string(100, 'r')));
  Event charged = value_event(1, big);
  charged.set_charge(EventCharge(std::make_unique<FixedCharge>(12345)));
  const struct {
    const char* name;
    Event event;
    std::size_t at_least;
    std::size_t at_most;
  } cases[] = {
      {"a small value",
       Event(ValueEvent{ItemId::item(1), std::nullopt, DateTime::now(), Value::from_i64(7), std::nullopt}),
       kQueuedEventOverhead, kQueuedEventOverhead},
      {"a 4 MiB body", value_event(1, big), big + kQueuedEventOverhead, big + 2 * kQueuedEventOverhead},
      {"a walk of 1000 rows",
       Event(ItemDiscoveryEvent{ItemId::item_discovery_rule(2), Value::from_vec(std::move(rows))}),
       kQueuedEventOverhead + 1000 * (100 + sizeof(Value)), kQueuedEventOverhead + 1000 * 200},
      {"an error text",
       Event(ErrorEvent{ItemId::item(3), std::nullopt, DateTime::now(), Text(std::string(kMiB, 'e')),
                        std::nullopt}),
       kMiB + kQueuedEventOverhead, kMiB + 2 * kQueuedEventOverhead},
      {"a printed line",
       Event(LogEvent{ItemId::item(4), std::nullopt, DateTime::now(), std::string(kMiB, 'l')}),
       kMiB + kQueuedEventOverhead, kMiB + 2 * kQueuedEventOverhead},
      {"source args",
       Event(SetSourceArgsEvent{
           ItemId::item(5), {std::string(kMiB, 'k')}, Value::from_string(std::string(kMiB, 'a'))}),
       2 * kMiB + kQueuedEventOverhead, 2 * kMiB + 2 * kQueuedEventOverhead},
      {"an external event's payload",
       Event(ExternalEvent{"id", "type", 1, std::nullopt, DateTime::now(),
                           Object::from_pairs({{Text("p"), Value::from_bytes(std::string(kMiB, 'x'))}})}),
       kMiB + kQueuedEventOverhead, kMiB + 2 * kQueuedEventOverhead},
      // What its producer counted, not measured a second time.
      {"a charged event", charged, 12345, 12345},
  };
  for (const auto& c : cases) {
    const std::size_t n = queued_event_bytes(c.event);
    EXPECT_GE(n, c.at_least) << c.name;
    EXPECT_LE(n, c.at_most) << c.name;
  }
}

TEST(QueuedEventBytes, AValueOfManyReferencesToOnePartStopsMeasuring) {
  // 2^40 paths through 40 shared arrays: measured path by path it would
  // never end.
  Value v = Value::from_string("x");
  for (int i = 0; i < 40; ++i) v = Value::from_vec({v, v});
  const Event e(ValueEvent{ItemId::item(1), std::nullopt, DateTime::now(), v, std::nullopt});
  EXPECT_EQ(queued_event_bytes(e), SIZE_MAX);
  EventBudget budget(kMiB);
  Event first = value_event(2, 10);
  ASSERT_TRUE(budget.admit(first));
  Event shared = e;
  EXPECT_FALSE(budget.admit(shared)) << "it never fits beside another";
}

TEST(EventBudget, AdmitsWithinTheLimitAndGivesBackWithTheLastCopy) {
  EventBudget budget(1000);
  Event a = value_event(1, 1);
  Event b = value_event(2, 1);
  Event c = value_event(3, 1);
  ASSERT_TRUE(budget.admit(a, 600));
  EXPECT_EQ(budget.used(), 600u);
  EXPECT_FALSE(budget.admit(b, 401)) << "past the limit";
  EXPECT_TRUE(b.queued().empty());
  EXPECT_EQ(budget.used(), 600u) << "a refusal takes nothing";
  ASSERT_TRUE(budget.admit(b, 400)) << "up to the limit";
  EXPECT_EQ(budget.used(), 1000u);
  EXPECT_TRUE(budget.admit(b, 400)) << "an event let in passes again";
  EXPECT_EQ(budget.used(), 1000u) << "without being counted twice";

  std::optional<Event> copy = a;
  a = Event(SkipEvent{});
  EXPECT_EQ(budget.used(), 1000u) << "a copy still holds it";
  copy.reset();
  EXPECT_EQ(budget.used(), 400u);
  b = Event(SkipEvent{});
  EXPECT_EQ(budget.used(), 0u);

  // One event always fits when none is held, however large.
  ASSERT_TRUE(budget.admit(c, 5000));
  EXPECT_EQ(budget.used(), 5000u);
  Event d = value_event(4, 1);
  EXPECT_FALSE(budget.admit(d, 1));
  c = Event(SkipEvent{});
  EXPECT_EQ(budget.used(), 0u);
}

std::vector<int64_t> drain_ids(async::Receiver<Event>& rx) {
  std::vector<int64_t> ids;
  while (auto e = rx.try_recv()) ids.push_back(e->origin_id()->id);
  return ids;
}

std::size_t counted(const log::CaptureSink& sink, std::size_t* records = nullptr) {
  std::size_t sum = 0;
  if (records) *records = 0;
  for (const auto& e : sink.entries()) {
    std::size_t n = 0;
    if (e.level == log::Level::Warn && e.target == "scheduler" &&
        std::sscanf(e.message.c_str(), "Dropped %zu events", &n) == 1) {
      sum += n;
      if (records) ++*records;
    }
  }
  return sum;
}

// Values of 1 MiB into a room of 4 MiB that nobody reads: the first few are
// sent, the rest dropped and counted; once the reader takes them, the room
// is free again and the next event goes, in order after the first ones.
TEST(BoundedEventSender, DropsWhatDoesNotFitCountsItAndKeepsTheOrder) {
  log::ScopedCapture capture(log::Level::Warn);
  EventBudget budget(4 * kMiB);
  auto [tx, rx] = async::channel<Event>();
  {
    BoundedEventSender sender(tx, budget);
    std::size_t sent = 0;
    for (int64_t i = 1; i <= 20; ++i) sent += sender.send(value_event(i, kMiB));
    EXPECT_EQ(sent, 3u) << "4 MiB hold three values with their overhead";
    EXPECT_EQ(sender.dropped(), 17u);
    EXPECT_LE(budget.used(), budget.limit());
    EXPECT_EQ(capture.sink().count_containing("Dropped an event of Item(4) ("), 1u)
        << "one record as the burst begins";
    EXPECT_EQ(counted(capture.sink()), 0u) << "the count comes when the burst ends";

    EXPECT_EQ(drain_ids(rx), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(budget.used(), 0u) << "taken and gone, they gave the room back";
    ASSERT_TRUE(sender.send(value_event(21, kMiB)));
    std::size_t records = 0;
    EXPECT_EQ(counted(capture.sink(), &records), 17u);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(drain_ids(rx), (std::vector<int64_t>{21}));

    // A second burst, reported once the waiting events have gone (at the
    // scheduler's next tick), though no event follows it.
    ASSERT_TRUE(sender.send(value_event(22, 4 * kMiB)));
    EXPECT_FALSE(sender.send(value_event(23, kMiB)));
    EXPECT_FALSE(sender.send(value_event(24, 10)));
    EXPECT_EQ(capture.sink().count_containing("Dropped an event of Item(23) ("), 1u);
    sender.tick();
    EXPECT_EQ(counted(capture.sink()), 17u) << "still going on while the first waits";
    EXPECT_EQ(drain_ids(rx), (std::vector<int64_t>{22}));
    sender.tick();
    EXPECT_EQ(counted(capture.sink()), 19u);

    // A third, reported when the sender goes.
    ASSERT_TRUE(sender.send(value_event(25, 4 * kMiB)));
    EXPECT_FALSE(sender.send(value_event(26, 10)));
  }
  EXPECT_EQ(counted(capture.sink()), 20u);
  EXPECT_EQ(drain_ids(rx), (std::vector<int64_t>{25}));
  EXPECT_EQ(budget.used(), 0u);
}

// A script's emit holds an entry from before its event is let in until it
// is on the scheduler's channel: the stop's close must not return while one
// is held, or the flush after it could miss an event the script was told
// was accepted. After the close nothing enters until the room opens again.
TEST(EventBudget, ClosingTheRoomWaitsForTheEntryInFlightAndRefusesLaterOnes) {
  using namespace std::chrono_literals;
  EventBudget budget(kMiB);
  std::optional<RoomEntry> in_flight;
  in_flight.emplace(budget);
  ASSERT_TRUE(static_cast<bool>(*in_flight));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    budget.close();
    closed = true;
  });
  // Once the door refuses, the closer is in close(): it must still be there
  // a while later.
  while (budget.is_open()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(static_cast<bool>(RoomEntry(budget)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "close returned while an entry was held";
  in_flight.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(static_cast<bool>(RoomEntry(budget))) << "closed for good until opened";
  budget.close();  // a second close with nothing held returns at once
  budget.open();
  EXPECT_TRUE(static_cast<bool>(RoomEntry(budget)));
}

TEST(BoundedEventSender, ALongBurstIsCountedEveryPeriodAndNothingTwice) {
  log::ScopedCapture capture(log::Level::Warn);
  EventBudget budget(kMiB);
  auto [tx, rx] = async::channel<Event>();
  BoundedEventSender sender(tx, budget, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(sender.send(value_event(1, kMiB)));
  for (int64_t i = 2; i <= 6; ++i) EXPECT_FALSE(sender.send(value_event(i, 10)));
  std::size_t records = 0;
  EXPECT_EQ(counted(capture.sink(), &records), 5u);
  EXPECT_EQ(records, 5u) << "a record each period";
  EXPECT_EQ(capture.sink().count_containing("Dropped an event of"), 1u) << "one burst";
  (void)rx.try_recv();
  sender.tick();
  ASSERT_TRUE(sender.send(value_event(7, 10)));
  EXPECT_EQ(counted(capture.sink()), 5u) << "nothing left to count at the burst's end";
  EXPECT_EQ(capture.sink().count_containing("Dropped an event of"), 1u);
}

TEST(BoundedEventSender, AGoneReaderDropsSilentlyAndGivesTheRoomBack) {
  log::ScopedCapture capture(log::Level::Warn);
  EventBudget budget(kMiB);
  auto [tx, rx] = async::channel<Event>();
  BoundedEventSender sender(tx, budget);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(sender.send(value_event(1, 100)));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(capture.sink().entries().size(), 0u);
}

}  // namespace
}  // namespace va
