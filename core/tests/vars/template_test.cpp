/*
 * Tests StringWithVars on its own. It checks how texts split into literal and placeholder
 * segments, the byte offsets of those segments, and building templates from values. It also checks
 * rendering against a store whose item list holds groups 1 and 2, with optional overrides. Further
 * checks cover that rendered text is not expanded again, that plain templates share their text,
 * and that texts beyond the size limit stay plain.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {
namespace {

Value str(std::string_view s) {
  return Value::from_string(s);
}

// Segments in a compact form: S'text' for literal text, V'key' with ^layer
// and :lua when present; "plain" for a template without segments.
std::string describe(const StringWithVars& t) {
  if (t.is_plain()) return "plain";
  std::string out;
  for (const Component& c : t.components()) {
    // Puts a space only between segments, so this form has no trailing space.
    if (!out.empty()) out += ' ';
    out += c.kind == ComponentKind::Static ? "S'" : "V'";
    out += t.span_text(c);
    out += '\'';
    if (c.parent_level) out += "^" + std::to_string(*c.parent_level);
    if (c.format_specifier == FormatSpecifier::Lua) out += ":lua";
  }
  return out;
}

// A placeholder needs a name of ASCII letters, digits, "." and "_" after at most one sigil, then
// optional "^digits" and ":lua" or ":none". Anything else in braces stays literal. The largest
// 64-bit layer is kept, and anything larger reads as 0.
TEST(TemplateParseTest, Segments) {
  struct Case {
    std::string text;
    std::string segments;
  } cases[] = {
      {"", "plain"},
      {"no braces at all", "plain"},
      {"{}", "plain"},
      {"{} {}", "plain"},
      {"{x y}", "plain"},
      {"{x}", "V'x'"},
      {"{$host}", "V'$host'"},
      {"{?maybe}", "V'?maybe'"},
      {"{#n.1_a}", "V'#n.1_a'"},
      {"a{x}b", "S'a' V'x' S'b'"},
      {"{a}{b}", "V'a' V'b'"},
      {"{x^1}", "V'x'^1"},
      {"{x^007}", "V'x'^7"},
      {"{x^2:none}", "V'x'^2"},
      {"{x:lua}", "V'x':lua"},
      {"{x^0:lua}", "V'x'^0:lua"},
      {"{x^18446744073709551615}", "V'x'^18446744073709551615"},
      // A layer beyond 64 bits reads as 0.
      {"{x^18446744073709551616}", "V'x'^0"},
      {"{x^123456789012345678901}", "V'x'^0"},
      // Malformed placeholders are literal text in braces.
      {"{x^}", "plain"},
      {"{x^a}", "plain"},
      {"{x^1a}", "plain"},
      {"{x:json}", "plain"},
      {"{x:luax}", "plain"},
      {"{x:none:lua}", "plain"},
      {"{x: lua}", "plain"},
      {"{ x}", "plain"},
      {"{$}", "plain"},
      {"{$$x}", "plain"},
      {"{é}", "plain"},
      {"{@42}", "plain"},
      {"{a\nb}", "plain"},
      {"{x}{@42}", "V'x' S'{@42}'"},
      // Form 3 runs from a "{" to the first "}".
      {"{ {x}", "plain"},
      {"{ {x} {y}", "S'{ {x}' S' ' V'y'"},
      {"{{x}}", "plain"},
      {"{}{x}", "S'{}' V'x'"},
      // A "{" without any "}" after it spoils the whole text.
      {"{x} {a", "plain"},
      {"{a", "plain"},
      {"{x}{", "plain"},
      // A backslash keeps the next "{" literal and stays in the text.
      {"\\{x}", "plain"},
      {"\\{x} {y}", "S'\\{x} ' V'y'"},
      {"\\\\{x}", "plain"},
      {"\\{ {x}", "S'\\{ ' V'x'"},
      {"a\\", "plain"},
      {"{x}\\", "V'x' S'\\'"},
      // Multi-byte characters next to a placeholder.
      {"é{x}ü", "S'é' V'x' S'ü'"},
  };
  // Parsing must never change the text, so view() and display() both return the source text.
  for (const auto& c : cases) {
    const StringWithVars t = StringWithVars::parse(c.text);
    EXPECT_EQ(describe(t), c.segments) << c.text;
    EXPECT_EQ(t.view(), c.text);
    EXPECT_EQ(t.display(), c.text);
  }
}

TEST(TemplateParseTest, Offsets) {
  // In this text, "ab" is [0,2). The variable c covers only its key, [3,4), so its braces and its
  // ^1:lua suffix belong to no segment. "{}" is [11,13), "d" is [13,14), "{x y}" is [14,19), the
  // escaped "\{e}" is [19,23), and f is [24,25).
  const StringWithVars t = StringWithVars::parse("ab{c^1:lua}{}d{x y}\\{e}{f}");
  std::vector<std::tuple<int, int, ComponentKind>> got;
  for (const Component& c : t.components()) got.emplace_back(c.start, c.end, c.kind);
  using enum ComponentKind;
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, ComponentKind>>{{0, 2, Static},
                                                                   {3, 4, Variable},
                                                                   {11, 13, Static},
                                                                   {13, 14, Static},
                                                                   {14, 19, Static},
                                                                   {19, 23, Static},
                                                                   {24, 25, Variable}}));
}

TEST(TemplateParseTest, FromValue) {
  // Only a String value gives a template. Integers, Bytes and null give none, and
  // from_value_or_empty turns that into an empty template.
  EXPECT_EQ(describe(*StringWithVars::from_value(str("{x}"))), "V'x'");
  EXPECT_FALSE(StringWithVars::from_value(Value::from_i64(1)));
  EXPECT_FALSE(StringWithVars::from_value(Value::from_bytes(std::string_view("{x}"))));
  EXPECT_FALSE(StringWithVars::from_value(Value()));
  EXPECT_EQ(StringWithVars::from_value_or_empty(Value::from_i64(1)).view(), "");
  EXPECT_TRUE(StringWithVars().is_plain());
  EXPECT_EQ(StringWithVars().view(), "");
  // Formatting writes the source text of an unrendered template.
  EXPECT_EQ(fmt::format("<{}>", StringWithVars::parse("a{x}")), "<a{x}>");
}

class TemplateRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The item's list is {1, 2}, so layer 0 reads group 1 and layer 1 reads group 2. The cases
    // show that a placeholder without a layer finds x in group 1 and only2 in group 2.
    store.add_group(1, Object::from_pairs({
                           {"x", str("X")},
                           {"s", str("a\"b")},
                           {"n", Value::from_i64(-5)},
                           {"f", Value::from_f64(1.0)},
                           {"flag", Value::from_bool(true)},
                           {"obj", Value::from_pairs({{"b", str("x")}, {"a", Value::from_i64(1)}})},
                           {"$host", str("sigil")},
                           {"nul", Value()},
                       }));
    store.add_group(2, Object::from_pairs({{"x", str("X2")}, {"only2", str("two")}}));
  }
  // Parses the text, renders it in the fixture scope with the given overrides, and checks that the
  // result has no placeholders left.
  std::string render(std::string_view text, const Object* overrides = nullptr) const {
    const StringWithVars out = StringWithVars::parse(text).render(VarScope(store, tree, overrides));
    EXPECT_TRUE(out.is_plain());
    return out.display();
  }

  VarStore store;
  std::vector<int64_t> tree{1, 2};
};

// Sigils are part of the key: "$host" is a key in group 1, while "?host" and "#missing" are not
// found and stay as written. Objects and null display as "<object>" and "<null>" without the Lua
// format. A layer past the list, such as ^2, finds nothing and leaves the key in braces, and a
// layer beyond 64 bits reads as 0.
TEST_F(TemplateRenderTest, Expansion) {
  struct Case {
    std::string text;
    std::string rendered;
  } cases[] = {
      {"", ""},
      {"{} {}", "{} {}"},
      {"{x y}", "{x y}"},
      {"{x}", "X"},
      {"<{x}|{x}>", "<X|X>"},
      {"{$host}", "sigil"},
      {"{?host}", "{?host}"},
      {"{n} {f} {flag}", "-5 1 true"},
      {"{obj} {nul}", "<object> <null>"},
      {"{s}", "a\"b"},
      // Layers select one position of the item's list.
      {"{x^1}", "X2"},
      {"{x^0}", "X"},
      {"{only2^0}", "{only2}"},
      {"{only2^1}", "two"},
      {"{x^2}", "{x}"},
      {"{x^18446744073709551616}", "X"},
      // A missing variable keeps its key in braces, without the suffixes, or
      // becomes nil in Lua.
      {"{missing^2:none}", "{missing}"},
      {"{x^2:none}", "{x}"},
      {"{missing:lua}", "nil"},
      {"{#missing}", "{#missing}"},
      // Lua literals.
      {"{s:lua}", "\"a\\\"b\""},
      {"{obj:lua}", "{[\"a\"] = 1,[\"b\"] = \"x\",}"},
      {"return {n:lua} + {f:lua}", "return -5 + 1"},
      {"{nul:lua}", "nil"},
      // Texts that are not placeholders stay as they are.
      {"{x:json}", "{x:json}"},
      {"{é}", "{é}"},
      {"{@12} + {x}", "{@12} + X"},
      {"{x} {a", "{x} {a"},
      {"{ {x}", "{ {x}"},
      {"\\{x}", "\\{x}"},
      {"\\{x} {x}", "\\{x} X"},
      {"é{x}ü", "éXü"},
      {"日本{x}語", "日本X語"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.rendered) << c.text;
}

TEST_F(TemplateRenderTest, OverridesWinWithAndWithoutLayer) {
  const Object overrides = Object::from_pairs({{"x", str("O")}});
  // Overrides win at every layer, even at ^9, which lies past the list. only2, which has no
  // override, still comes from group 2.
  EXPECT_EQ(render("{x} {x^0} {x^1} {x^9} {only2}", &overrides), "O O O O two");
}

TEST_F(TemplateRenderTest, RenderedTextIsFinal) {
  // A variable whose value looks like a placeholder is not expanded again.
  store.add_group(1, Object::from_pairs({{"x", str("{y}")}, {"y", str("Y")}}));
  const StringWithVars once = StringWithVars::parse("{x}").render(VarScope(store, tree));
  EXPECT_EQ(once.view(), "{y}");
  EXPECT_EQ(once.render(VarScope(store, tree)).view(), "{y}");
}

TEST_F(TemplateRenderTest, PlainTemplateSharesItsText) {
  const StringWithVars t = StringWithVars::parse("nothing to do {here");
  // Equal data pointers show that rendering a template without placeholders reuses its text.
  EXPECT_EQ(t.render(VarScope(store, tree)).view().data(), t.view().data());
}

TEST_F(TemplateRenderTest, InputIsLeftUnchanged) {
  const StringWithVars t = StringWithVars::parse("a{x}b");
  (void)t.render(VarScope(store, tree));
  EXPECT_EQ(t.view(), "a{x}b");
  EXPECT_EQ(describe(t), "S'a' V'x' S'b'");
}

TEST_F(TemplateRenderTest, TextsBeyondSixteenBitOffsetsStayPlain) {
  // Offsets are 16-bit; such a text is kept as it is rather than misread.
  std::string big(StringWithVars::max_template_size, 'a');
  const StringWithVars at_limit = StringWithVars::parse(big.substr(0, big.size() - 3) + "{x}");
  ASSERT_FALSE(at_limit.is_plain());
  EXPECT_EQ(at_limit.render(VarScope(store, tree)).view().substr(big.size() - 3), "X");

  const std::string over = big + "{x}";
  const StringWithVars t = StringWithVars::parse(over);
  EXPECT_TRUE(t.is_plain());
  EXPECT_EQ(t.render(VarScope(store, tree)).view(), over);
}

}  // namespace
}  // namespace va
