/*
 * Tests render_value and the helpers that render optional, list, pair and object fields. The scope
 * holds one group, id 10, with two variables. String values anywhere in a value, including values
 * nested in arrays and objects, are rendered as templates. Keys, Bytes and other kinds are kept,
 * the input is not changed, and plain values keep their text buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/vars/render.hpp"

namespace va {
namespace {

Value str(std::string_view s) {
  return Value::from_string(s);
}
Value arr(Array items) {
  return Value::from_vec(std::move(items));
}

class RenderTest : public ::testing::Test {
 protected:
  // tree lists only group 10, so every lookup made through scope() reads this group.
  void SetUp() override {
    store.add_group(10,
                    Object::from_pairs({{"net.address", str("192.0.2.7")}, {"port", Value::from_i64(8080)}}));
  }
  // Builds a new scope on each call from the fixture's store and tree.
  VarScope scope() const { return VarScope(store, tree); }

  VarStore store;
  std::vector<int64_t> tree{10};
};

// The expected result shows object keys such as "{net.address}" left unrendered, Bytes "{port}"
// kept as bytes, null kept, and the missing variable left in braces inside the url. The debug text
// lists keys in sorted order.
TEST_F(RenderTest, ValueRendersStringsAndKeepsOtherKindsAndKeys) {
  const Value input = Value::from_pairs({
      {"addr", str("{net.address}")},
      {"url", str("http://{net.address}:{port}/{missing}")},
      {"{net.address}", str("key untouched")},
      {"n", Value::from_i64(5)},
      {"list",
       arr({Value::from_i64(1), str("{port}"), Value::from_bytes(std::string_view("{port}")), Value()})},
      {"nested", Value::from_pairs({{"deeper", arr({str("{net.address}")})}})},
  });
  const Value out = render_value(input, scope());
  EXPECT_EQ(out.debug(),
            R"(Object({"addr": String("192.0.2.7"), "list": Array([Integer(1), String("8080"), )"
            R"(Bytes(b"{port}"), Null]), "n": Integer(5), "nested": Object({"deeper": )"
            R"(Array([String("192.0.2.7")])}), "url": String("http://192.0.2.7:8080/{missing}"), )"
            R"("{net.address}": String("key untouched")}))");
  // The input is left as it was.
  EXPECT_EQ(input.as_object()->find("addr")->as_str(), "{net.address}");
}

TEST_F(RenderTest, ScalarsAndPlainTextsComeBackShared) {
  const Value plain = str("no placeholders {here");
  const Value out = render_value(plain, scope());
  // Equal data pointers show that a String without placeholders comes back sharing its buffer
  // instead of a copy.
  EXPECT_EQ(out.as_text()->data(), plain.as_text()->data());
  for (const Value& v : {Value::from_i64(-3), Value::from_f64(2.5), Value::from_bool(true), Value(),
                         Value::from_datetime(DateTime(19000, 5, 0)), arr({}), Value::from_pairs({})}) {
    // Integers, floats, booleans, null, timestamps and empty containers must render to values that
    // print the same.
    EXPECT_EQ(render_value(v, scope()).debug(), v.debug());
  }
}

TEST_F(RenderTest, RecordFieldHelpers) {
  const StringWithVars host = StringWithVars::parse("{net.address}");
  EXPECT_EQ(render(host, scope()).view(), "192.0.2.7");
  EXPECT_TRUE(render(host, scope()).is_plain());

  const std::optional<StringWithVars> absent;
  // An absent optional renders to an absent optional.
  EXPECT_FALSE(render(absent, scope()));
  EXPECT_EQ(render(std::optional(host), scope())->view(), "192.0.2.7");

  const std::vector<StringWithVars> list{StringWithVars::parse("a"), host, StringWithVars::parse("{port}")};
  auto rendered = render_vec(list, scope());
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ(rendered[0].view(), "a");
  EXPECT_EQ(rendered[1].view(), "192.0.2.7");
  EXPECT_EQ(rendered[2].view(), "8080");

  // A default StringWithVars renders to the empty text.
  const std::vector<TemplatePair> pairs{{StringWithVars::parse("Host"), host},
                                        {StringWithVars::parse("{port}"), StringWithVars()}};
  auto rendered_pairs = render_pair_vec(pairs, scope());
  ASSERT_EQ(rendered_pairs.size(), 2u);
  EXPECT_EQ(rendered_pairs[0].first.view(), "Host");
  EXPECT_EQ(rendered_pairs[0].second.view(), "192.0.2.7");
  EXPECT_EQ(rendered_pairs[1].first.view(), "8080");
  EXPECT_EQ(rendered_pairs[1].second.view(), "");

  const Object globals = Object::from_pairs({{"b", str("{port}")}, {"a", Value::from_i64(1)}});
  // The expected entries come out in key order a, b, even though they were given as b, a, and only
  // the String value is rendered.
  const Object out = render_object_entries(globals, scope());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.entries()[0].key.view(), "a");
  EXPECT_EQ(out.entries()[1].key.view(), "b");
  EXPECT_EQ(out.entries()[1].value.as_str(), "8080");
}

TEST_F(RenderTest, DeepNestingDoesNotExhaustTheStack) {
  // Uses the same alternating object and array wrapping as the Lua literal test, at a depth of
  // 200000.
  constexpr int depth = 200'000;
  Value v = str("{port}");
  for (int i = 0; i < depth; ++i) {
    v = (i % 2) ? arr({std::move(v)}) : Value::from_pairs({{"k", std::move(v)}});
  }
  Value out = render_value(v, scope());
  const Value* inner = &out;
  int levels = 0;
  // Walks down through the single item or entry at each level, counting levels until it reaches a
  // value that is neither an array nor an object.
  while (true) {
    if (const Array* a = inner->as_array()) {
      inner = &a->front();
    } else if (const Object* o = inner->as_object()) {
      inner = &o->begin()->value;
    } else {
      break;
    }
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  // The innermost "{port}" must be rendered, even at the bottom of the nesting.
  EXPECT_EQ(inner->as_str(), "8080");
}

}  // namespace
}  // namespace va
