// Kinds, constructors and accessors of Value.
#include <gtest/gtest.h>

#include <cmath>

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

TEST(ValueTest, FromPairsSortsByKeyAndLaterDuplicateWins) {
  const Value v =
      Value::from_pairs({{"b", Value::from_i64(1)}, {"a", Value::from_i64(2)}, {"b", Value::from_i64(3)}});
  EXPECT_EQ(v.debug(), "Object({\"a\": Integer(2), \"b\": Integer(3)})");
}

TEST(ValueTest, ObjectKeysAreInByteOrder) {
  const Value v = Value::from_pairs({{"ab", Value()}, {"B", Value()}, {"a", Value()}});
  EXPECT_EQ(v.to_json(), R"({"B":null,"a":null,"ab":null})");
}

TEST(ValueTest, FromPairBuildsTwoElementArray) {
  const Value v = Value::from_pair("1.3.6.1", Value::from_i64(7));
  EXPECT_EQ(v.debug(), "Array([String(\"1.3.6.1\"), Integer(7)])");
  auto pair = v.as_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.as_str(), "1.3.6.1");
  EXPECT_EQ(pair->second.as_i64(), 7);
}

TEST(ValueTest, AsPairOnlyForTwoElementArrays) {
  EXPECT_FALSE(Value::from_vec({Value(), Value(), Value()}).as_pair());
  EXPECT_FALSE(Value::from_vec({}).as_pair());
  EXPECT_FALSE(Value::from_pairs({{"a", Value()}, {"b", Value()}}).as_pair());
  EXPECT_FALSE(Value::from_i64(2).as_pair());
}

TEST(ValueTest, EmptyTextsShareOneBuffer) {
  EXPECT_EQ(Text().data(), Text("").data());
  EXPECT_EQ(Value::from_string("").as_text()->data(), Text().data());
  const Value a = Value::from_string("shared");
  const Value b = a;
  EXPECT_EQ(a.as_text()->data(), b.as_text()->data());
}

TEST(ValueTest, TargetTripleNamesThisBuild) {
  EXPECT_EQ(target_triple(), "x86_64-unknown-linux-gnu");
}

}  // namespace
}  // namespace va
