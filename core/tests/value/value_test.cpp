// Kinds, constructors and accessors of Value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/src/value/value.hpp"

namespace va {
namespace {

TEST(ValueTest, FromF64MapsNanToPositiveZeroAndKeepsInfinities) {
  const Value nan = Value::from_f64(std::nan(""));
  ASSERT_EQ(nan.kind(), Value::Kind::Float);
  EXPECT_EQ(*nan.as_f64(), 0.0);
  EXPECT_FALSE(std::signbit(*nan.as_f64()));
  EXPECT_EQ(*Value::from_f64(INFINITY).as_f64(), INFINITY);
  EXPECT_EQ(*Value::from_f64(-INFINITY).as_f64(), -INFINITY);
  EXPECT_TRUE(std::signbit(*Value::from_f64(-0.0).as_f64()));
}

// Of the two "b" entries the later one, 3, is kept, and the keys come out sorted.
TEST(ValueTest, FromPairsSortsByKeyAndLaterDuplicateWins) {
  const Value v =
      Value::from_pairs({{"b", Value::from_i64(1)}, {"a", Value::from_i64(2)}, {"b", Value::from_i64(3)}});
  EXPECT_EQ(v.debug(), "Object({\"a\": Integer(2), \"b\": Integer(3)})");
}

// Object::from_entries and Value::from_pairs must give the same JSON for each list. The cases
// cover input already sorted, reversed, and with duplicates adjacent, at the end or spread out;
// for k, the last value, 5, wins.
TEST(ValueTest, ObjectsFromEntriesAreSortedOnlyWhenNeededAndTheLaterDuplicateWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> entries;
    const char* json;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"in order", {{"a", 1}, {"b", 2}, {"c", 3}}, R"({"a":1,"b":2,"c":3})"},
      {"reversed", {{"c", 1}, {"b", 2}, {"a", 3}}, R"({"a":3,"b":2,"c":1})"},
      {"in order but for an adjacent duplicate", {{"a", 1}, {"a", 2}, {"b", 3}}, R"({"a":2,"b":3})"},
      {"duplicate last", {{"a", 1}, {"b", 2}, {"b", 3}}, R"({"a":1,"b":3})"},
      {"three of one key apart",
       {{"k", 1}, {"a", 2}, {"k", 3}, {"b", 4}, {"k", 5}},
       R"({"a":2,"b":4,"k":5})"},
      {"empty key and prefixes", {{"ab", 1}, {"", 2}, {"a", 3}}, R"({"":2,"a":3,"ab":1})"},
  };
  for (const auto& c : cases) {
    // Both vectors are filled from the same entries, so the two constructors see identical input.
    std::vector<ObjectEntry> entries;
    std::vector<std::pair<Text, Value>> pairs;
    for (const auto& [key, n] : c.entries) {
      entries.push_back(ObjectEntry{Text(key), Value::from_i64(n)});
      pairs.emplace_back(Text(key), Value::from_i64(n));
    }
    EXPECT_EQ(Value::from_object(Object::from_entries(std::move(entries))).to_json(), c.json) << c.name;
    EXPECT_EQ(Value::from_pairs(std::move(pairs)).to_json(), c.json) << c.name;
  }
}

// with returns a new object with one key set. It inserts before, between or after the existing
// keys, or replaces a key already present, while base stays as built.
TEST(ValueTest, ObjectWithSetsOneKeyAndLeavesTheOriginalAlone) {
  const Object base = Object::from_pairs({{"b", Value::from_i64(1)}, {"d", Value::from_i64(2)}});
  const struct {
    const char* key;
    const char* json;
  } cases[] = {
      {"a", R"({"a":9,"b":1,"d":2})"},
      {"c", R"({"b":1,"c":9,"d":2})"},
      {"e", R"({"b":1,"d":2,"e":9})"},
      {"b", R"({"b":9,"d":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::from_object(base.with(c.key, Value::from_i64(9))).to_json(), c.json) << c.key;
  }
  EXPECT_EQ(Value::from_object(base).to_json(), R"({"b":1,"d":2})");
  EXPECT_EQ(Value::from_object(Object().with("k", Value())).to_json(), R"({"k":null})");
  // find gives a pointer to the value, or nullptr when the key is absent, an empty object
  // included.
  ASSERT_NE(base.find("d"), nullptr);
  EXPECT_EQ(base.find("d")->as_i64(), 2);
  EXPECT_EQ(base.find("c"), nullptr);
  EXPECT_EQ(Object().find("c"), nullptr);
  EXPECT_TRUE(Object().empty());
}

// Byte order puts "B" (0x42) before "a" (0x61), and puts a prefix before any longer key that
// starts with it.
TEST(ValueTest, ObjectKeysAreInByteOrder) {
  const Value v = Value::from_pairs({{"ab", Value()}, {"B", Value()}, {"a", Value()}});
  EXPECT_EQ(v.to_json(), R"({"B":null,"a":null,"ab":null})");
}

// from_pair makes a two-element array of a string and a value, which as_pair reads back as first
// and second.
TEST(ValueTest, FromPairBuildsTwoElementArray) {
  const Value v = Value::from_pair("1.3.6.1", Value::from_i64(7));
  EXPECT_EQ(v.debug(), "Array([String(\"1.3.6.1\"), Integer(7)])");
  auto pair = v.as_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.as_str(), "1.3.6.1");
  EXPECT_EQ(pair->second.as_i64(), 7);
}

// as_pair refuses arrays of any other length and refuses objects, even an object of two entries.
TEST(ValueTest, AsPairOnlyForTwoElementArrays) {
  EXPECT_FALSE(Value::from_vec({Value(), Value(), Value()}).as_pair());
  EXPECT_FALSE(Value::from_vec({}).as_pair());
  EXPECT_FALSE(Value::from_pairs({{"a", Value()}, {"b", Value()}}).as_pair());
  EXPECT_FALSE(Value::from_i64(2).as_pair());
}

// The empty text is one shared buffer however it is made, and copying a string value shares its
// buffer rather than duplicating it.
TEST(ValueTest, EmptyTextsShareOneBuffer) {
  EXPECT_EQ(Text().data(), Text("").data());
  EXPECT_EQ(Value::from_string("").as_text()->data(), Text().data());
  const Value a = Value::from_string("shared");
  const Value b = a;
  EXPECT_EQ(a.as_text()->data(), b.as_text()->data());
}

// A copy keeps its buffer alive after the original is reassigned, and self-assignment leaves it
// intact. A moved-from text becomes the shared empty text.
TEST(ValueTest, TextCopiesShareOneBufferThatOutlivesTheOriginal) {
  const std::string long_text = std::string(100, 'x') + std::string(1, '\0') + "tail";
  Text a(long_text);
  Text b = a;
  EXPECT_EQ(b.data(), a.data());
  a = Text("short");
  EXPECT_EQ(b.view(), long_text);
  // The contents hold a NUL at position 100, yet a NUL still follows the last byte.
  EXPECT_EQ(b.data()[b.size()], '\0');
  const Text& same = b;
  b = same;
  EXPECT_EQ(b.view(), long_text);
  Text moved = std::move(b);
  EXPECT_EQ(moved.view(), long_text);
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from text is the empty text
  EXPECT_EQ(b.data(), Text().data());
  b = moved;
  EXPECT_EQ(b.data(), moved.data());

  // Copies made and dropped on several threads at once leave the text whole.
  std::vector<std::thread> threads;
  // Four threads copy and move the same text 100,000 times each; the text must read the same
  // afterwards.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&moved] {
      for (int i = 0; i < 100'000; ++i) {
        Text copy = moved;
        Text other = std::move(copy);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(moved.view(), long_text);
  EXPECT_EQ(b.view(), long_text);
}

// Every sample is assigned over every other, by copy and by move, so each pair of kinds is
// covered; a moved-from value reads as Null.
TEST(ValueTest, CopiesMovesAndAssignmentsBetweenEveryKind) {
  const std::vector<Value> samples = {
      Value::from_bytes(std::string_view("\x01\x02")),
      Value::from_string("text"),
      Value::from_string(""),
      Value::from_i64(-7),
      Value::from_f64(2.5),
      Value::from_bool(true),
      Value::from_datetime(DateTime(19844, 3600, 5)),
      Value::from_pairs({{"k", Value::from_string("v")}}),
      Value::from_object(Object()),
      Value::from_vec({Value::from_i64(1), Value::from_string("two")}),
      Value::from_vec({}),
      Value(),
  };
  for (const Value& a : samples) {
    const std::string a_debug = a.debug();
    Value copy = a;
    EXPECT_EQ(copy.debug(), a_debug);
    Value moved = std::move(copy);
    EXPECT_EQ(moved.debug(), a_debug);
    EXPECT_TRUE(copy.is_null());  // NOLINT: a moved-from value is Null
    const Value& same = moved;
    moved = same;
    EXPECT_EQ(moved.debug(), a_debug);
    for (const Value& b : samples) {
      Value target = b;
      target = a;
      EXPECT_EQ(target.debug(), a_debug);
      EXPECT_EQ(target.kind(), a.kind());
      Value source = b;
      target = std::move(source);
      EXPECT_EQ(target.debug(), b.debug());
    }
    EXPECT_EQ(a.debug(), a_debug);
  }
}

TEST(ValueTest, RowsSharingKeyTextsAreTornDownWithoutHarmToOtherHolders) {
  // Rows of one table share their key texts, and teardown releases them per
  // text rather than per row: texts held elsewhere, rows kept elsewhere, and
  // keys that change from row to row at one position must all come out right.
  Text kept_key("kept key");
  // Copied out of the table at row 50, so it outlives the table's teardown at the end of the
  // block.
  Value kept_row;
  {
    Array rows;
    for (int i = 0; i < 100; ++i) {
      std::vector<std::pair<Text, Value>> pairs;
      pairs.emplace_back(kept_key, Value::from_i64(i));
      // Alternates between two texts of one position, one of them a fresh
      // text per row.
      pairs.emplace_back(i % 2 ? Text("z even") : Text("z odd " + std::to_string(i)), Value());
      // More keys than positions are released together.
      for (int k = 0; k < 20; ++k) pairs.emplace_back(Text("p" + std::to_string(10 + k)), Value::from_i64(k));
      rows.push_back(Value::from_pairs(std::move(pairs)));
      if (i == 50) kept_row = rows.back();
    }
    // Nested tables go through the work list.
    Value table = Value::from_vec(
        {Value::from_vec(std::move(rows)), Value::from_vec({Value::from_pairs({{kept_key, Value()}})})});
    EXPECT_EQ(table.as_array()->size(), 2u);
  }
  EXPECT_EQ(kept_key.view(), "kept key");
  const Object& row = *kept_row.as_object();
  // The 22 keys are the kept key, one "z" key and twenty p keys, p10 to p29; p29 was added when k
  // was 19.
  EXPECT_EQ(row.size(), 22u);
  EXPECT_EQ(row.find("kept key")->as_i64(), 50);
  EXPECT_EQ(row.find("p29")->as_i64(), 19);
  // For i = 50, i % 2 is 0, so the row's "z" key is "z odd 50", which sorts last among the row's
  // keys.
  EXPECT_EQ(row.begin()[row.size() - 1].key.view(), "z odd 50");
  // Copies of the kept key made after the teardown still share its buffer.
  Text copy = row.begin()->key;
  EXPECT_EQ(copy.data(), kept_key.data());
}

// The expected triple holds only on an x86-64 Linux GNU build.
TEST(ValueTest, TargetTripleNamesThisBuild) {
  EXPECT_EQ(target_triple(), "x86_64-unknown-linux-gnu");
}

}  // namespace
}  // namespace va
