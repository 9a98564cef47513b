/*
 * Checks that a `MessageEmitter` sends one `ItemDone` after its last live copy is released,
 * whether copies end across threads, by repeated release, or by move. Checks which event kind
 * `emit_result` produces for each `ItemId` variant. Checks that a closed channel only logs
 * warnings, and that an event's charge is freed with its last copy. Also checks
 * `SchedulerMessage::into_event` and the debug text `event_debug` writes.
 */
#include "collector/src/events/emitter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "collector/src/events/event_debug.hpp"
#include "core/src/expr/expr.hpp"
#include "core/src/log/log.hpp"

namespace va {
namespace {

// Uses `try_recv` until the channel is empty, without waiting. Every message must already be
// queued when it is called.
std::vector<SchedulerMessage> drain(MessageReceiver& rx) {
  std::vector<SchedulerMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

bool is_done(const SchedulerMessage& m) {
  return std::holds_alternative<ItemDoneMessage>(m.data());
}

// An emitter that is built and dropped with no emits still reports its run's end, with its item id
// and address hash.
TEST(MessageEmitter, ReleasedUnusedSendsOnlyItemDone) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  { MessageEmitter emitter(ItemId::item(4), 77, tx); }
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  auto* done = std::get_if<ItemDoneMessage>(&got[0].data());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->item_id, ItemId::item(4));
  EXPECT_EQ(done->address_hash, 77u);
}

// Each round runs 4 threads that each emit 50 errors through their own copy. The original copy
// ends before the joins, so the last thread copy to go sends `ItemDone`. Twenty rounds vary the
// interleaving.
TEST(MessageEmitter, LastOfManyCopiesSendsItemDoneAfterEveryMessage) {
  // Copies spread over threads, each emitting; ItemDone must come once, last.
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = async::channel<SchedulerMessage>();
    std::vector<std::thread> threads;
    {
      MessageEmitter emitter(ItemId::item(1), std::nullopt, tx);
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = emitter] {
          for (int i = 0; i < 50; ++i) copy.error("x");
        });
      }
    }
    for (auto& t : threads) t.join();
    auto got = drain(rx);
    // 4 threads × 50 errors gives 200 error messages, plus the one `ItemDone`, for 201.
    ASSERT_EQ(got.size(), 201u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(is_done(got[i])) << i;
    EXPECT_TRUE(is_done(got.back()));
  }
}

// All three copies share one count. Only the release of the third distinct copy ends the run.
TEST(MessageEmitter, CopiedTwiceSendsItemDoneOnThirdRelease) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter a(ItemId::item(2), std::nullopt, tx);
  MessageEmitter b = a;
  MessageEmitter c = b;
  a.release();
  a.release();  // a second release of the same copy counts nothing
  b.release();
  EXPECT_EQ(rx.len(), 0u);
  c.release();
  EXPECT_EQ(rx.len(), 1u);
}

// A moved-from emitter is not live: its emits are dropped and its end counts nothing.
// Move-assignment first ends the target's own run.
TEST(MessageEmitter, MovedFromEmitterNeitherCountsNorSends) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  {
    MessageEmitter a(ItemId::item(3), std::nullopt, tx);
    MessageEmitter b = std::move(a);
    EXPECT_FALSE(a.is_live());  // NOLINT(bugprone-use-after-move): checked on purpose
    a.error("ignored");         // NOLINT
    EXPECT_EQ(rx.len(), 0u);
    MessageEmitter c(ItemId::item(9), std::nullopt, tx);
    c = std::move(b);  // c's own run ends here
    EXPECT_EQ(rx.len(), 1u);
  }
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  // Item 9's `ItemDone` comes from the assignment. Item 3's comes when `c`, now holding `b`'s run,
  // leaves the block.
  EXPECT_EQ(std::get<ItemDoneMessage>(got[0].data()).item_id, ItemId::item(9));
  EXPECT_EQ(std::get<ItemDoneMessage>(got[1].data()).item_id, ItemId::item(3));
}

// An item discovery rule's result becomes an `ItemDiscovery` event. An item's result and a network
// discovery rule's result both become `Value` events. A failed result becomes an `ErrorEvent`.
TEST(MessageEmitter, ResultRule) {
  struct Case {
    ItemId id;
    Event::Kind expected;
  };
  for (auto c : {Case{ItemId::item_discovery_rule(7), Event::Kind::ItemDiscovery},
                 Case{ItemId::item(7), Event::Kind::Value},
                 Case{ItemId::network_discovery_rule(7), Event::Kind::Value}}) {
    auto [tx, rx] = async::channel<SchedulerMessage>();
    const auto before = DateTime::now();
    // The temporary emitter is destroyed at the end of this statement, so its `ItemDone` follows
    // the result event. That is why two messages are expected.
    MessageEmitter(c.id, std::nullopt, tx).emit_result(Value::from_i64(5));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 2u) << c.id.debug();
    auto event = std::move(got[0]).into_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind(), c.expected) << c.id.debug();
    EXPECT_EQ(event->origin_id(), c.id);
    if (auto* v = event->get_if<ValueEvent>()) {
      EXPECT_EQ(v->value.as_i64(), 5);
      EXPECT_GE(v->timestamp, before);
      // `emit_result` sets neither an identifier nor metadata on the value event.
      EXPECT_FALSE(v->identifier || v->metadata);
    }
    if (auto* d = event->get_if<ItemDiscoveryEvent>()) {
      EXPECT_EQ(d->items.as_i64(), 5);
    }
  }
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter(ItemId::item(8), std::nullopt, tx).emit_result(std::unexpected(std::string("it broke")));
  auto event = std::move(drain(rx)[0]).into_event();
  ASSERT_TRUE(event && event->get_if<ErrorEvent>());
  EXPECT_EQ(event->get_if<ErrorEvent>()->message.view(), "it broke");
}

TEST(MessageEmitter, EmptyErrorTextIsAllowed) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter(ItemId::item(1), std::nullopt, tx).error("");
  auto event = std::move(drain(rx)[0]).into_event();
  ASSERT_TRUE(event && event->get_if<ErrorEvent>());
  EXPECT_EQ(event->get_if<ErrorEvent>()->message.view(), "");
  EXPECT_EQ(event->origin_id(), ItemId::item(1));
}

// The receiver is gone before any emit. The error, the value and the `ItemDone` on release each
// fail to send, which gives the 3 warnings counted below.
TEST(MessageEmitter, ClosedChannelOnlyWarns) {
  log::ScopedCapture capture;
  auto [tx, rx] = async::channel<SchedulerMessage>();
  { auto gone = std::move(rx); }
  {
    MessageEmitter emitter(ItemId::item(1), std::nullopt, tx);
    emitter.error("a");
    emitter.emit_value(Value::from_bool(true));
  }
  EXPECT_EQ(capture.sink().count("Error emitting msg: sending on a closed channel", "emitter"), 3u);
}

// What an event holds of its producer's budget goes back once, when the
// last copy of the event goes, on every path: taken from the channel and
// dropped, copied on the way, or never taken because the receiver is gone.
TEST(MessageEmitter, AnEventsChargeGoesWithItsLastCopy) {
  // Counts its own destruction, so the test can see exactly when a charge is freed.
  struct Counted final : EventCharge::Holder {
    explicit Counted(int& released) : released(released) {}
    ~Counted() override { ++released; }
    int& released;
  };
  enum class Path { TakenAndDropped, TakenAndCopied, ReceiverGone, ValueTakenAndDropped };
  for (Path path :
       {Path::TakenAndDropped, Path::TakenAndCopied, Path::ReceiverGone, Path::ValueTakenAndDropped}) {
    const int at = static_cast<int>(path);
    int released = 0;
    auto [tx, rx] = async::channel<SchedulerMessage>();
    std::optional<MessageReceiver> receiver(std::move(rx));
    // On this path the receiver is dropped before the emitter sends, so a charged event is never
    // taken from the channel.
    if (path == Path::ReceiverGone) receiver.reset();
    {
      MessageEmitter emitter(ItemId::item(1), std::nullopt, tx);
      if (path == Path::ValueTakenAndDropped) {
        // `emit_value` takes the charge as an argument. The other paths attach the charge to a
        // `LogEvent` through `set_charge` before `emit`.
        emitter.emit_value(Value::from_i64(1), EventCharge(std::make_unique<Counted>(released)));
      } else {
        Event event(LogEvent{ItemId::item(1), std::nullopt, DateTime::now(), "line"});
        event.set_charge(EventCharge(std::make_unique<Counted>(released)));
        emitter.emit(std::move(event));
      }
    }
    if (path == Path::ReceiverGone) {
      EXPECT_EQ(released, 1) << at << ": dropped at once";
      continue;
    }
    EXPECT_EQ(released, 0) << at << ": held while it waits";
    auto got = drain(*receiver);
    // The charged event plus the `ItemDone` sent when the emitter left scope.
    ASSERT_EQ(got.size(), 2u) << at;
    std::optional<Event> event = std::move(got[0]).into_event();
    ASSERT_TRUE(event && !event->charge().empty()) << at;
    if (path == Path::TakenAndCopied) {
      Event copy = *event;
      event.reset();
      EXPECT_EQ(released, 0) << at << ": the copy still holds it";
    }
    event.reset();
    EXPECT_EQ(released, 1) << at << ": once, with the last copy";
  }
}

// `SetState` and `ItemDone` messages carry no event, so they convert to empty. Only a wrapped
// `Event` comes back.
TEST(SchedulerMessage, IntoEvent) {
  EXPECT_FALSE(SchedulerMessage(SetStateMessage{ItemId::item(1), Value::from_i64(3)}).into_event());
  EXPECT_FALSE(SchedulerMessage(ItemDoneMessage{ItemId::item(1), std::nullopt}).into_event());
  auto e = SchedulerMessage(Event(SkipEvent{ItemId::item(6)})).into_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Event::Kind::Skip);
  EXPECT_EQ(e->origin_id(), ItemId::item(6));
}

// Strings are written quoted with escapes, optional fields as `None` or `Some(...)`, and each
// variant wrapped in its kind name.
TEST(EventDebug, RecordsOptionalsAndTexts) {
  const DateTime t(19723, 3600, 0);  // 2024-01-01T01:00:00Z
  EXPECT_EQ(event_debug(SkipEvent{ItemId::item(3)}), "Skip(Item(3))");
  EXPECT_EQ(event_debug(ErrorEvent{ItemId::item(1), std::nullopt, t, Text("say \"hi\"\n"), std::nullopt}),
            "Error(ErrorEvent { origin_id: Item(1), identifier: None, timestamp: 2024-01-01T01:00:00Z, "
            "message: \"say \\\"hi\\\"\\n\", metadata: None })");
  EXPECT_EQ(event_debug(TriggeredOrErrorEvent{ItemId::none(), true, false}),
            "TriggeredOrError(TriggeredOrErrorEvent { origin_id: None, triggered: true, error: false })");
  EXPECT_EQ(
      event_debug(NetworkDiscoveryEvent{ItemId::network_discovery_rule(-3), asio::ip::make_address("::1"),
                                        Value::from_bool(true)}),
      "NetworkDiscovery(NetworkDiscoveryEvent { origin_id: NetworkDiscoveryRule(-3), ip_addr: ::1, value: " +
          Value::from_bool(true).debug() + " })");
  EXPECT_EQ(event_debug(SetSourceArgsEvent{ItemId::item(2), {"a", "b"}, Value()}),
            "SetSourceArgs(SetSourceArgsEvent { origin_id: Item(2), key_path: [\"a\", \"b\"], value: " +
                Value().debug() + " })");
  auto expr = Expr::parse("1 + x");
  ASSERT_TRUE(expr);
  auto text = event_debug(ExprEvent{ItemId::item(5), Text("id"), t, std::make_shared<const Expr>(*expr)});
  EXPECT_EQ(text,
            "Expr(ExprEvent { origin_id: Item(5), identifier: Some(\"id\"), timestamp: 2024-01-01T01:00:00Z, "
            "expr: " +
                expr->debug() + " })");
}

}  // namespace
}  // namespace va
