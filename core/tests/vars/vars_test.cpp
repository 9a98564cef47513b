/*
 * Tests the variable store and the scopes that read it. A VarStore holds groups of named values
 * under integer ids; a VarScope pairs it with a list of ids (the tree) and optionally an override
 * object. Lookups search the whole tree, or with a layer only one position of it. The tests check
 * that order, typed getters that refuse other kinds of value, group replacement and removal with
 * their counts, names shared across groups, and the display texts of FieldError.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/src/vars/field_error.hpp"
#include "core/src/vars/vars.hpp"

namespace va {
namespace {

Value str(std::string_view s) {
  return Value::from_string(s);
}

Object vars(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}

// The text of a found String, "<absent>" when the lookup finds nothing.
std::string found(const Value* v) {
  // A null pointer is how a lookup reports that it found nothing.
  if (!v) return "<absent>";
  if (auto s = v->as_str()) return std::string(*s);
  // Keeps a found non-string apart from an absent name, so a wrong kind of value cannot pass as
  // "<absent>".
  return "<not a string>";
}

class ScopeTest : public ::testing::Test {
 protected:
  // Groups 1 and 2 both define "shared" and hold names that differ only in case; group 3 is empty,
  // for the cases that pass over empty groups.
  void SetUp() override {
    store.add_group(1, vars({{"shared", str("one")}, {"a", str("only1")}, {"net.address", str("lower")}}));
    store.add_group(2, vars({{"shared", str("two")}, {"b", str("only2")}, {"Net.Address", str("upper")}}));
    store.add_group(3, vars({}));
  }
  VarStore store;
};

TEST_F(ScopeTest, LookupOrderLayersAndOverrides) {
  const Object overrides = vars({{"shared", str("override")}, {"x", str("ox")}});
  constexpr auto no_layer = std::nullopt;
  struct Case {
    std::vector<int64_t> tree;
    bool with_overrides;
    std::string name;
    // A position in the tree; no_layer searches every position.
    std::optional<uint64_t> layer;
    std::string expected;
  } cases[] = {
      // The lower position wins; reversing the list reverses the winner.
      {{1, 2}, false, "shared", no_layer, "one"},
      {{2, 1}, false, "shared", no_layer, "two"},
      {{1, 2}, false, "b", no_layer, "only2"},
      // Overrides win with and without a layer, even past the end of the list.
      {{1, 2}, true, "shared", no_layer, "override"},
      {{1, 2}, true, "shared", 0, "override"},
      {{1, 2}, true, "shared", 1, "override"},
      {{1}, true, "x", 1, "ox"},
      // A layer consults only its own position.
      {{1}, false, "a", 1, "<absent>"},
      {{1, 2}, false, "b", 0, "<absent>"},
      {{1, 2}, false, "shared", 1, "two"},
      {{1, 2}, false, "b", 1, "only2"},
      {{1, 2}, false, "a", std::numeric_limits<uint64_t>::max(), "<absent>"},
      // Unknown ids and empty groups are passed over.
      {{99, 2}, false, "b", no_layer, "only2"},
      {{99, 2}, false, "b", 0, "<absent>"},
      {{3, 1}, false, "a", no_layer, "only1"},
      {{}, false, "a", no_layer, "<absent>"},
      // An id listed twice is consulted at both positions.
      {{1, 1}, false, "a", 1, "only1"},
      // Names are exact byte strings.
      {{1, 2}, false, "net.address", no_layer, "lower"},
      {{1, 2}, false, "Net.Address", no_layer, "upper"},
      {{1, 2}, false, "net.address ", no_layer, "<absent>"},
  };
  for (const auto& c : cases) {
    // Overrides are passed as a pointer; null means the scope has none.
    VarScope scope(store, c.tree, c.with_overrides ? &overrides : nullptr);
    EXPECT_EQ(found(scope.get_at(c.name, c.layer)), c.expected)
        << c.name << " layer " << (c.layer ? std::to_string(*c.layer) : "none") << " overrides "
        << c.with_overrides;
    if (!c.layer) {
      // Compares pointers, so a lookup without a layer must yield the very same Value whichever
      // call is used.
      EXPECT_EQ(scope.get(c.name), scope.get_at(c.name, std::nullopt));
    }
  }
}

TEST_F(ScopeTest, LookupReturnsReferenceIntoTheStore) {
  const std::vector<int64_t> tree{1};
  VarScope scope(store, tree);
  // The address of the stored Value comes back, not a copy of it.
  EXPECT_EQ(scope.get("a"), &store.group(1)->find("a")->second);
}

TEST_F(ScopeTest, LayerGivesTheGroupAtAPosition) {
  const std::vector<int64_t> tree{2, 99, 1};
  VarScope scope(store, tree);
  ASSERT_NE(scope.layer(0), nullptr);
  EXPECT_EQ(scope.layer(0), store.group(2));
  // A position whose id the store lacks gives null; so does any position past the end of the tree,
  // as at position 3.
  EXPECT_EQ(scope.layer(1), nullptr);  // the store has no group 99
  EXPECT_EQ(scope.layer(2), store.group(1));
  EXPECT_EQ(scope.layer(3), nullptr);
}

TEST_F(ScopeTest, TypedSettingsTreatOtherKindsAsAbsent) {
  VarStore s;
  s.add_group(1, vars({{"port", Value::from_i64(161)},
                       {"fport", Value::from_f64(161.0)},
                       {"name", str("n")},
                       {"flag", Value::from_bool(true)},
                       {"sflag", str("true")}}));
  const std::vector<int64_t> tree{1};
  VarScope scope(s, tree);
  EXPECT_EQ(scope.get_integer("port"), 161);
  // No conversion between kinds: 161.0 stored as a float is no integer, and the string "true"
  // below is no boolean.
  EXPECT_EQ(scope.get_integer("fport"), std::nullopt);
  EXPECT_EQ(scope.get_integer("name"), std::nullopt);
  EXPECT_EQ(scope.get_integer("missing"), std::nullopt);
  ASSERT_NE(scope.get_string("name"), nullptr);
  EXPECT_EQ(scope.get_string("name")->view(), "n");
  EXPECT_EQ(scope.get_string("port"), nullptr);
  EXPECT_EQ(scope.get_boolean("flag"), true);
  EXPECT_EQ(scope.get_boolean("sflag"), std::nullopt);
}

TEST(VarStoreTest, AddGroupReplacesWholeGroup) {
  VarStore store;
  store.add_group(7, vars({{"old", str("1")}, {"kept", str("1")}}));
  // Adding under an existing id replaces the whole group, so "old" disappears rather than being
  // merged with the new group.
  store.add_group(7, vars({{"kept", str("2")}}));
  const std::vector<int64_t> tree{7};
  VarScope scope(store, tree);
  EXPECT_EQ(scope.get("old"), nullptr);
  EXPECT_EQ(found(scope.get("kept")), "2");
  // The name count stays 2 because "old" is still counted after its group was replaced.
  EXPECT_EQ(store.stats(), (VarStoreStats{.names = 2, .groups = 1, .variables = 1}));
}

TEST(VarStoreTest, StatsCountEmptyGroupsAndIgnoreUnknownRemovals) {
  VarStore store;
  EXPECT_EQ(store.stats(), (VarStoreStats{0, 0, 0}));
  store.add_group(1, vars({{"a", str("1")}, {"b", str("2")}}));
  store.add_group(2, vars({{"a", str("3")}}));
  store.add_group(3, vars({}));
  const VarStoreStats before{.names = 2, .groups = 3, .variables = 3};
  EXPECT_EQ(store.stats(), before);
  // Removing an id that was never added leaves every count unchanged.
  store.remove_group(42);
  EXPECT_EQ(store.stats(), before);
  // Removing a group drops its variables but keeps the shared names.
  store.remove_group(1);
  // Group 2 still holds its one variable, and both names remain counted.
  EXPECT_EQ(store.stats(), (VarStoreStats{.names = 2, .groups = 2, .variables = 1}));
  EXPECT_EQ(store.group(1), nullptr);
}

TEST(VarStoreTest, NamesAreStoredOnceAcrossGroups) {
  VarStore store;
  store.add_group(1, vars({{"net.address", str("a")}}));
  // Added through the pair-list overload rather than an Object, yet the name must still be shared
  // with group 1.
  store.add_group(2, std::vector<std::pair<Text, Value>>{{Text("net.address"), str("b")}});
  const Text& k1 = store.group(1)->find("net.address")->first;
  const Text& k2 = store.group(2)->find("net.address")->first;
  // Equal data pointers show that the two groups share one stored copy of the name.
  EXPECT_EQ(k1.data(), k2.data());
}

TEST(VarStoreTest, PairListKeepsTheLastOfRepeatedNames) {
  VarStore store;
  // The same name twice in one list: the later value is the one kept.
  store.add_group(1,
                  std::vector<std::pair<Text, Value>>{{Text("x"), str("first")}, {Text("x"), str("last")}});
  const std::vector<int64_t> tree{1};
  EXPECT_EQ(found(VarScope(store, tree).get("x")), "last");
}

TEST(FieldErrorTest, DisplayTexts) {
  struct Case {
    FieldError error;
    std::string text;
  } cases[] = {
      {FieldError::missing_field("oid"), "Missing field: oid"},
      {FieldError::enum_parse(), "Enum parse error"},
      {FieldError::bad_field_type(), "Bad field type"},
      {FieldError::bad_regex(), "Bad regular expression"},
      {FieldError::not_implemented(), "not yet implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(FieldError::missing_field("oid").field(), "oid");
  // Formatting through fmt yields the same text as display().
  EXPECT_EQ(fmt::format("{}", FieldError::missing_field("host")), "Missing field: host");
}

}  // namespace
}  // namespace va
