// Display text, plain text, the optional text value, the compact JSON writer
// and the debug text, byte for byte.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/src/util/display.hpp"
#include "core/src/value/value.hpp"

namespace va {
namespace {

using namespace std::string_view_literals;

// The three bytes that each invalid stretch of input turns into in the plain text and lossy forms;
// the cases below build expected strings by repeating it once per stretch.
const std::string kReplacement = "\xEF\xBF\xBD";

// Builds a timestamp value from days since 1970-01-01, seconds into that day and nanoseconds; for
// example ts(kMay1st2024, 43200, 500'000'000) writes as 2024-05-01T12:00:00.500Z, since 43200
// seconds is noon.
Value ts(int32_t days, uint32_t secs, uint32_t nanos = 0) {
  return Value::from_datetime(DateTime(days, secs, nanos));
}

// 2024-05-01 is day 19844 after 1970-01-01.
constexpr int32_t kMay1st2024 = 19844;

// One value with its expected display(), to_text() and to_json() outputs; name only labels a
// failing check.
struct TextCase {
  const char* name;
  Value value;
  std::string display;
  std::string text;
  std::string json;
};

// The three forms differ by kind. Display shows containers, null and invalid bytes as
// placeholders. Plain text writes containers as compact JSON and replaces invalid bytes. JSON
// keeps a ".0" on whole floats, writes 1e21 with an exponent where the others spell out 22 digits,
// and turns infinities into null.
TEST(TextFormsTest, DisplayPlainTextAndJsonByKind) {
  // Keys given as b then a come out as a then b in every form, so the key order passed to
  // from_pairs does not reach the output.
  const Value object = Value::from_pairs({{"b", Value::from_i64(1)}, {"a", Value()}});
  const Value array = Value::from_vec({Value::from_i64(1), Value::from_string("x"), Value::from_vec({})});
  const TextCase cases[] = {
      {"bytes as text", Value::from_bytes("ab"), "ab", "ab", R"("ab")"},
      {"empty bytes", Value::from_bytes(""), "", "", R"("")"},
      {"invalid bytes", Value::from_bytes("\xC3\x28"), "<bytes>", kReplacement + "(",
       "\"" + kReplacement + "(\""},
      {"string", Value::from_string("a\"b"), "a\"b", "a\"b", R"("a\"b")"},
      {"non-ASCII string", Value::from_string("h\xC3\xA9/\x7F"), "h\xC3\xA9/\x7F", "h\xC3\xA9/\x7F",
       "\"h\xC3\xA9/\x7F\""},
      {"integer", Value::from_i64(-42), "-42", "-42", "-42"},
      {"smallest integer", Value::from_i64(INT64_MIN), "-9223372036854775808", "-9223372036854775808",
       "-9223372036854775808"},
      {"float 1.0", Value::from_f64(1.0), "1", "1", "1.0"},
      {"float 0.1", Value::from_f64(0.1), "0.1", "0.1", "0.1"},
      {"float 1e21", Value::from_f64(1e21), "1" + std::string(21, '0'), "1" + std::string(21, '0'), "1e21"},
      {"float -0.0", Value::from_f64(-0.0), "-0", "-0", "-0.0"},
      {"float +inf", Value::from_f64(INFINITY), "inf", "inf", "null"},
      {"float -inf", Value::from_f64(-INFINITY), "-inf", "-inf", "null"},
      {"boolean", Value::from_bool(false), "false", "false", "false"},
      {"timestamp", ts(kMay1st2024, 43200, 500'000'000), "2024-05-01T12:00:00.500Z",
       "2024-05-01T12:00:00.500Z", R"("2024-05-01T12:00:00.500Z")"},
      {"object", object, "<object>", R"({"a":null,"b":1})", R"({"a":null,"b":1})"},
      {"array", array, "<array>", R"([1,"x",[]])", R"([1,"x",[]])"},
      {"empty object", Value::from_pairs({}), "<object>", "{}", "{}"},
      {"null", Value(), "<null>", "<null>", "null"},
  };
  // Each check streams the case name so that a failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.display(), c.display) << c.name;
    EXPECT_EQ(c.value.to_text(), c.text) << c.name;
    EXPECT_EQ(c.value.to_json(), c.json) << c.name;
  }
}

// The write_ forms append to the string they are given rather than replacing it: "v=" survives,
// then 2.5, [] and true follow in call order.
TEST(TextFormsTest, DisplayIsFormattableAndAppends) {
  std::string out = "v=";
  Value::from_f64(2.5).write_display(out);
  Value::from_vec({}).write_text(out);
  Value::from_bool(true).write_json(out);
  EXPECT_EQ(out, "v=2.5[]true");
  // Values and reader errors format with "{}" as their display text.
  EXPECT_EQ(fmt::format("{} {}", Value::from_f64(1.0), Value::from_pairs({})), "1 <object>");
  // The comma at column 3 is taken, and the error is reported at column 4, where the closing
  // bracket follows it.
  EXPECT_EQ(fmt::format("{}", Value::deserialize_json("[1,]").error()), "trailing comma at line 1 column 4");
}

// Each maximal invalid stretch becomes one replacement. A lead byte followed by a correct but
// short run of continuations collapses to one. Bytes that cannot continue what came before each
// count alone, so the overlong E0 80 80 gives three.
TEST(TextFormsTest, LossyBytesReplaceEachMaximalInvalidSubsequence) {
  const std::string r = kReplacement;
  const std::pair<std::string, std::string> cases[] = {
      {"\xF0\x9F\x98", r},  // a four-byte sequence cut short
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},                      // a three-byte sequence cut short
      {"\xC0\xAF", r + r},                  // overlong lead, stray continuation
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte sequence
      {"\x80"
       "abc",
       r + "abc"},
  };
  // The bytes value's plain text and from_utf8_lossy must agree case by case, so both paths follow
  // one replacement rule.
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Value::from_bytes(std::string_view(bytes)).to_text(), text) << bytes;
    EXPECT_EQ(Value::from_utf8_lossy(bytes).as_str(), text) << bytes;
  }
}

TEST(TextFormsTest, JsonStringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"\"\\\t\x01", R"("\"\\\t\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x1F", 2), R"("\u0000\u001f")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::from_string(std::string_view(c.text)).to_json(), c.json);
    // Keys are written the same way.
    EXPECT_EQ(Value::from_pairs({{Text(std::string_view(c.text)), Value()}}).to_json(),
              "{" + c.json + ":null}");
  }
}

// to_string_value gives a String for scalars only. Bytes qualify only when they are valid UTF-8,
// and floats use the display form, so 1.0 becomes "1". Objects, arrays and null give nothing.
TEST(TextFormsTest, StringValueForScalarsOnly) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"valid bytes", Value::from_bytes("ab"), "ab"},
      {"invalid bytes", Value::from_bytes("\xC3\x28"), std::nullopt},
      {"integer", Value::from_i64(-7), "-7"},
      {"float", Value::from_f64(1.0), "1"},
      {"boolean", Value::from_bool(true), "true"},
      {"timestamp", ts(kMay1st2024, 43200), "2024-05-01T12:00:00Z"},
      {"object", Value::from_pairs({{"a", Value()}}), std::nullopt},
      {"array", Value::from_vec({Value::from_string("a")}), std::nullopt},
      {"null", Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = c.value.to_string_value();
    ASSERT_EQ(v.has_value(), c.text.has_value()) << c.name;
    if (!v) continue;
    ASSERT_EQ(v->kind(), Value::Kind::String) << c.name;
    EXPECT_EQ(*v->as_str(), *c.text) << c.name;
  }
  // A value that is already a string comes back sharing its text buffer, so the data pointers
  // match.
  const Value s = Value::from_string("shared text");
  EXPECT_EQ(s.to_string_value()->as_text()->data(), s.as_text()->data());
}

TEST(DebugTextTest, ByKind) {
  const std::pair<Value, std::string> cases[] = {
      {Value(), "Null"},
      {Value::from_i64(-3), "Integer(-3)"},
      {Value::from_bool(true), "Boolean(true)"},
      {Value::from_f64(1.0), "Float(1.0)"},
      {Value::from_f64(0.5), "Float(0.5)"},
      {Value::from_f64(1e16), "Float(1e16)"},
      {Value::from_f64(1e-5), "Float(1e-5)"},
      {Value::from_f64(1.5e-7), "Float(1.5e-7)"},
      {Value::from_f64(0.0), "Float(0.0)"},
      {Value::from_f64(-0.0), "Float(-0.0)"},
      {Value::from_f64(-INFINITY), "Float(-inf)"},
      {ts(kMay1st2024, 43200, 5), "Timestamp(2024-05-01T12:00:00.000000005Z)"},
      {Value::from_bytes("a\"\\\0\t\n\r\x01\xFF ~"sv), R"(Bytes(b"a\"\\\0\t\n\r\x01\xff ~"))"},
      {Value::from_string("q\"\\\t\n\r\0\x01\x7F\xC3\xA9"sv),
       "String(\"q\\\"\\\\\\t\\n\\r\\0\\u{1}\\u{7f}\xC3\xA9\")"},
      {Value::from_pairs({{"a", Value::from_i64(1)}}), R"(Object({"a": Integer(1)}))"},
      {Value::from_pairs({{"ab", Value()}, {"B", Value()}, {"a", Value()}}),
       R"(Object({"B": Null, "a": Null, "ab": Null}))"},
      {Value::from_pairs({}), "Object({})"},
      {Value::from_vec({}), "Array([])"},
      {Value::from_vec(
           {Value::from_string("x"), Value::from_vec({Value()}), Value::from_pairs({{"k\n", Value()}})}),
       R"(Array([String("x"), Array([Null]), Object({"k\n": Null})]))"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.debug(), text);
}

}  // namespace
}  // namespace va
