// Values nested far deeper than any reader allows: every walk over them and
// their destruction must work without deep recursion.
#include <gtest/gtest.h>

#include "core/src/value/value.hpp"

namespace va {
namespace {

// Far beyond what a recursive walk survives on an 8 MiB stack.
constexpr int kDepth = 200'000;

Value deep_arrays(int depth) {
  Value v = Value::from_i64(1);
  for (int i = 0; i < depth; ++i) v = Value::from_vec({std::move(v)});
  return v;
}

Value deep_objects(int depth) {
  Value v;
  for (int i = 0; i < depth; ++i) v = Value::from_pairs({{"k", std::move(v)}});
  return v;
}

TEST(DeepValueTest, WalksAndTeardownOfDeepArrays) {
  const Value v = deep_arrays(kDepth);
  EXPECT_EQ(v.digest(), v.digest());
  EXPECT_NE(v.digest(), deep_arrays(kDepth - 1).digest());
  const std::string json = v.to_json();
  EXPECT_EQ(json.size(), 2u * kDepth + 1);
  EXPECT_EQ(v.to_text(), json);
  EXPECT_EQ(v.display(), "<array>");
  const std::string debug = v.debug();
  EXPECT_EQ(debug.size(), 9u * kDepth + 10);
  EXPECT_EQ(debug.substr(kDepth * 7, 12), "Integer(1)])");
  // The reader refuses this depth cleanly.
  EXPECT_EQ(Value::deserialize_json(json).error().reason(), "recursion limit exceeded");
}

TEST(DeepValueTest, WalksAndTeardownOfDeepObjects) {
  const Value v = deep_objects(kDepth);
  EXPECT_NE(v.digest(), deep_objects(kDepth - 1).digest());
  EXPECT_EQ(v.to_json().size(), 5u * kDepth + 4 + kDepth);
  EXPECT_FALSE(v.debug().empty());
}

TEST(DeepValueTest, TeardownWithSharedInnerLevels) {
  // A copy of an inner level outlives the outer value and must stay whole.
  Value inner = deep_arrays(kDepth / 2);
  const uint64_t inner_digest = inner.digest();
  {
    Value outer = inner;
    for (int i = 0; i < kDepth / 2; ++i) outer = Value::from_pairs({{"x", std::move(outer)}, {"y", Value()}});
  }
  EXPECT_EQ(inner.digest(), inner_digest);
  // Copies share: dropping many copies in turn is cheap and leaves the rest intact.
  std::vector<Value> copies(100, inner);
  copies.clear();
  EXPECT_EQ(inner.digest(), inner_digest);
}

TEST(DeepValueTest, TeardownOfDeepLevelsWithFlatContainersBeside) {
  // Each level also holds flat containers, which are torn down in place
  // rather than through the work list: the depth must still not recurse.
  Value v;
  for (int i = 0; i < kDepth; ++i) {
    v = Value::from_pairs({{"flat", Value::from_vec({Value::from_i64(i), Value::from_string("row")})},
                           {"next", std::move(v)},
                           {"none", Value::from_pairs({})}});
  }
  EXPECT_EQ(v.as_object()->size(), 3u);
  Value wide = Value::from_vec(Array(1000, Value::from_pairs({{"k", Value::from_vec({v})}})));
  v = Value();
  EXPECT_EQ(wide.as_array()->size(), 1000u);
}

}  // namespace
}  // namespace va
