/*
 * Checks the debug text of `ItemId`, and that equality and hashing use both its variant and its
 * number. Checks that an event's kind is its wire index and how `origin_id` behaves for each kind.
 */
#include "collector/src/events/event.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace va {
namespace {

TEST(ItemId, DebugText) {
  EXPECT_EQ(ItemId::item(42).debug(), "Item(42)");
  EXPECT_EQ(ItemId::item_discovery_rule(7).debug(), "ItemDiscoveryRule(7)");
  EXPECT_EQ(ItemId::network_discovery_rule(-3).debug(), "NetworkDiscoveryRule(-3)");
  EXPECT_EQ(ItemId::none().debug(), "None");
}

// Item 1 and item discovery rule 1 share the number 1 yet stay distinct set members, and a network
// discovery rule 1 is not found. The item discovery rule variant has index 2.
TEST(ItemId, EqualityAndHashNeedBothVariantAndId) {
  std::unordered_set<ItemId> ids{ItemId::item(1), ItemId::item_discovery_rule(1), ItemId::item(2),
                                 ItemId::none()};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids.contains(ItemId::item(1)));
  EXPECT_FALSE(ids.contains(ItemId::network_discovery_rule(1)));
  EXPECT_NE(ItemId::item(1), ItemId::item_discovery_rule(1));
  EXPECT_EQ(ItemId::item_discovery_rule(5).index(), 2u);
}

// The kind index is the wire index: `ValueEvent` is 0, `SkipEvent` 6, `RepeatPreviousValueEvent`
// 7, `ExternalEvent` 10.
TEST(Event, KindIsTheWireIndex) {
  EXPECT_EQ(Event(ValueEvent{ItemId::item(1)}).index(), 0u);
  EXPECT_EQ(Event(ExprEvent{}).kind(), Event::Kind::Expr);
  EXPECT_EQ(Event(SkipEvent{ItemId::item(3)}).index(), 6u);
  EXPECT_EQ(Event(RepeatPreviousValueEvent{ItemId::item(3)}).index(), 7u);
  EXPECT_EQ(Event(ExternalEvent{}).index(), 10u);
  EXPECT_EQ(event_kind_name(Event::Kind::TriggeredOrError), "TriggeredOrError");
}

TEST(Event, OriginOfEveryKindButExternal) {
  EXPECT_EQ(Event(ErrorEvent{ItemId::item(9)}).origin_id(), ItemId::item(9));
  EXPECT_EQ(Event(RepeatPreviousValueEvent{ItemId::item(4)}).origin_id(), ItemId::item(4));
  // An external event has no originating item, so its origin is `nullopt` rather than
  // `ItemId::none()`.
  EXPECT_EQ(Event(ExternalEvent{}).origin_id(), std::nullopt);
}

}  // namespace
}  // namespace va
