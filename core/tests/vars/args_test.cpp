/*
 * Checks the helpers that pull typed fields out of an argument Object: integers narrowed to a
 * width, enumerations parsed under a rule for missing and unknown names, template and plain text
 * fields, lists and pair lists, objects and flags, and regular expression compilation. Each test
 * builds small objects, often of one key through args_with. It then checks either the value
 * returned or the empty result for a wrong kind or a missing key. Enumeration failures are also
 * checked for what they print on standard output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/src/vars/args.hpp"

namespace va {
namespace {

Value str(std::string_view s) {
  return Value::from_string(s);
}
Value arr(Array items) {
  return Value::from_vec(std::move(items));
}

// Builds an object that holds only the given key, with the given value.
Object args_with(std::string_view key, Value v) {
  return Object::from_pairs({{Text(key), std::move(v)}});
}

// Only Integer values count, and they keep their low bits: 65537 (0x10001) becomes 1 and -1
// becomes 65535. A float, a numeric string, a boolean, null or a missing key all give the default
// 443.
TEST(ArgsTest, IntegerFieldsKeepLowBitsAndFallBackOnOtherKinds) {
  struct Case {
    std::optional<Value> value;  // nothing: key missing
    uint16_t expected;
  } cases[] = {
      {Value::from_i64(161), 161},
      {Value::from_i64(65537), 1},
      {Value::from_i64(-1), 65535},
      {Value::from_f64(161.0), 443},
      {str("161"), 443},
      {Value::from_bool(true), 443},
      {Value(), 443},
      {std::nullopt, 443},
  };
  for (const auto& c : cases) {
    Object args = c.value ? args_with("port", *c.value) : Object();
    EXPECT_EQ(int_arg_or<uint16_t>(args, "port", 443), c.expected)
        << (c.value ? c.value->debug() : "missing");
  }
  // The 33-bit value 0x1'0000'0005 keeps its low 32 bits, giving 5; a float is refused even when
  // it holds a whole number.
  EXPECT_EQ(int_arg<int32_t>(args_with("n", Value::from_i64(0x1'0000'0005)), "n"), 5);
  EXPECT_EQ(int_arg<int64_t>(args_with("n", Value::from_f64(1.0)), "n"), std::nullopt);
}

enum class Method { Get, Post, Head };

// Matches exact, case-sensitive names; anything else is unknown.
std::optional<Method> parse_method(std::string_view name) {
  if (name == "Get") return Method::Get;
  if (name == "Post") return Method::Post;
  if (name == "Head") return Method::Head;
  return std::nullopt;
}

TEST(ArgsTest, EnumerationFields) {
  // The default rule has no fallback, so a missing key or an unknown name fails, while the lenient
  // rule turns both into Get.
  const EnumArgRule<Method> strict{};
  const EnumArgRule<Method> lenient{.when_missing = Method::Get, .when_unknown = Method::Get};
  struct Case {
    std::optional<Value> value;
    EnumArgRule<Method> rule;
    std::optional<Method> expected;  // nothing: fails with `error`
    FieldError::Kind error;
    std::string printed;
  } cases[] = {
      {str("Post"), strict, Method::Post, {}, ""},
      {str("Head"), lenient, Method::Head, {}, ""},
      // A number is a wrong type whatever the rule says, and says so on stdout.
      {Value::from_i64(1), strict, std::nullopt, FieldError::Kind::BadFieldType, "Bad type for arg method\n"},
      {Value::from_i64(1), lenient, std::nullopt, FieldError::Kind::BadFieldType,
       "Bad type for arg method\n"},
      // A present Null is not a missing key.
      {Value(), lenient, std::nullopt, FieldError::Kind::BadFieldType, "Bad type for arg method\n"},
      // Names are case-sensitive.
      {str("post"), strict, std::nullopt, FieldError::Kind::EnumParse, ""},
      {str("post"), lenient, Method::Get, {}, ""},
      {str(""), strict, std::nullopt, FieldError::Kind::EnumParse, ""},
      // A missing key: the default, or a wrong type.
      {std::nullopt, lenient, Method::Get, {}, ""},
      {std::nullopt, strict, std::nullopt, FieldError::Kind::BadFieldType, "Bad type for arg method\n"},
  };
  for (const auto& c : cases) {
    Object args = c.value ? args_with("method", *c.value) : Object();
    // Capture starts before the call and ends after it, so only what enum_arg prints is compared:
    // a type error prints a line and an unknown name prints nothing.
    testing::internal::CaptureStdout();
    auto result = enum_arg<Method>(args, "method", parse_method, c.rule);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string label = c.value ? c.value->debug() : "missing";
    EXPECT_EQ(printed, c.printed) << label;
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().display();
      EXPECT_EQ(*result, *c.expected) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().kind(), c.error) << label;
    }
  }
}

// template_arg parses a String into a template, which is plain when it holds no {...} placeholder.
// Integers, bytes and missing keys give nothing from the plain forms and the empty text from the
// _or_empty forms.
TEST(ArgsTest, TemplateAndTextFields) {
  const Object args = Object::from_pairs({{"url", str("http://{net.address}/")},
                                          {"plain", str("no vars")},
                                          {"num", Value::from_i64(3)},
                                          {"bytes", Value::from_bytes(std::string_view("raw"))}});
  auto url = template_arg(args, "url");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->is_plain());
  EXPECT_EQ(url->view(), "http://{net.address}/");
  ASSERT_TRUE(template_arg(args, "plain"));
  EXPECT_TRUE(template_arg(args, "plain")->is_plain());
  for (const char* key : {"num", "bytes", "missing"}) {
    EXPECT_FALSE(template_arg(args, key)) << key;
    EXPECT_EQ(template_arg_or_empty(args, key).view(), "") << key;
    EXPECT_FALSE(text_arg(args, key)) << key;
    EXPECT_EQ(text_arg_or_empty(args, key).view(), "") << key;
  }
  // A plain text field is never parsed.
  EXPECT_EQ(text_arg_or_empty(args, "url").view(), "http://{net.address}/");
}

TEST(ArgsTest, ListFields) {
  const Object args = Object::from_pairs(
      {{"oids", arr({str("1.3.{idx}"), Value::from_i64(4), str("x")})}, {"notlist", str("1.3")}});
  // Elements that are not strings, like the integer 4, become empty entries rather than being
  // dropped, so positions still line up with the list.
  auto templates = template_list_arg(args, "oids");
  ASSERT_TRUE(templates);
  ASSERT_EQ(templates->size(), 3u);
  EXPECT_FALSE((*templates)[0].is_plain());
  EXPECT_EQ((*templates)[1].view(), "");
  EXPECT_EQ((*templates)[2].view(), "x");
  auto texts = text_list_arg(args, "oids");
  ASSERT_TRUE(texts);
  EXPECT_EQ((std::vector<std::string_view>{(*texts)[0], (*texts)[1], (*texts)[2]}),
            (std::vector<std::string_view>{"1.3.{idx}", "", "x"}));
  EXPECT_FALSE(template_list_arg(args, "notlist"));
  EXPECT_FALSE(text_list_arg(args, "missing"));
}

TEST(ArgsTest, PairListsKeepOnePairPerElement) {
  // Two texts, a plain text, a one-element array, a pair with a non-text half,
  // and an object of two entries (not a pair).
  const Array headers{arr({str("X-Host"), str("{net.address}")}), str("plain"), arr({str("only")}),
                      arr({Value::from_i64(1), str("v")}),
                      Value::from_pairs({{"a", str("1")}, {"b", str("2")}})};
  // Every element yields one pair. Elements that are not two-element arrays give two empty halves,
  // and within a pair a half that is not a string is left empty, so index 3 still keeps its "v".
  auto pairs = collect_arg_pairs(headers);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].first.view(), "X-Host");
  EXPECT_EQ(pairs[0].second.view(), "{net.address}");
  EXPECT_FALSE(pairs[0].second.is_plain());
  for (int i : {1, 2, 4}) {
    EXPECT_EQ(pairs[i].first.view(), "") << i;
    EXPECT_EQ(pairs[i].second.view(), "") << i;
  }
  EXPECT_EQ(pairs[3].first.view(), "");
  EXPECT_EQ(pairs[3].second.view(), "v");

  // pairs_arg accepts only an array value; a string or a missing key gives nothing.
  EXPECT_EQ(pairs_arg(args_with("headers", Value::from_vec(headers)), "headers")->size(), 5u);
  EXPECT_FALSE(pairs_arg(args_with("headers", str("a: b")), "headers"));
  EXPECT_FALSE(pairs_arg(Object(), "headers"));
}

TEST(ArgsTest, ObjectAndFlagFields) {
  const Object globals = Object::from_pairs({{"x", Value::from_i64(1)}});
  EXPECT_EQ(object_arg(args_with("globals", Value::from_object(globals)), "globals")->size(), 1u);
  EXPECT_FALSE(object_arg(args_with("globals", arr({})), "globals"));
  EXPECT_FALSE(object_arg(Object(), "globals"));
  EXPECT_EQ(bool_arg(args_with("f", Value::from_bool(false)), "f"), false);
  // Only a Boolean counts, so the integer 0 gives nothing rather than false.
  EXPECT_EQ(bool_arg(args_with("f", Value::from_i64(0)), "f"), std::nullopt);
}

// On success compile_regex gives a handle that is dereferenced twice to reach the RE2; any bad
// pattern gives the same error text, which does not include the pattern.
TEST(ArgsTest, RegularExpressions) {
  auto good = compile_regex("^up ([0-9]+)$");
  ASSERT_TRUE(good);
  EXPECT_TRUE(RE2::FullMatch("up 42", **good));
  for (const char* bad : {"(", "a[", "*x", "x{2,1}", "\\"}) {
    auto r = compile_regex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Bad regular expression");
  }
}

}  // namespace
}  // namespace va
