// The JSON reader: what it gives, its exact error texts and places, and its
// nesting limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/src/value/value.hpp"

namespace va {
namespace {

// Folds success and failure into one string so the tables below can check both; an error reads
// "error: " followed by its display text.
std::string read_debug(std::string_view text) {
  auto r = Value::deserialize_json(text);
  return r ? r->debug() : "error: " + r.error().display();
}

// Integers past the 64-bit signed range become Float. -0 becomes Float(-0.0), because an Integer
// has no negative zero. Underflow rounds to zero, while overflow is an error. With duplicate keys
// the last value wins, and debug lists keys sorted, so "a" prints before "b".
TEST(JsonReaderTest, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "Null"},
      {"true", "Boolean(true)"},
      {" \t\r\nfalse \t\r\n", "Boolean(false)"},
      {"0", "Integer(0)"},
      {"1", "Integer(1)"},
      {"-17", "Integer(-17)"},
      {"9223372036854775807", "Integer(9223372036854775807)"},
      {"-9223372036854775808", "Integer(-9223372036854775808)"},
      // Integers beyond the signed 64-bit range keep their magnitude as Float.
      {"9223372036854775808", "Float(9.223372036854776e18)"},
      {"18446744073709551615", "Float(1.8446744073709552e19)"},
      {"18446744073709551616", "Float(1.8446744073709552e19)"},
      {"-9223372036854775809", "Float(-9.223372036854776e18)"},
      {"1.0", "Float(1.0)"},
      {"-0", "Float(-0.0)"},
      {"-0.0", "Float(-0.0)"},
      {"1e2", "Float(100.0)"},
      {"1E+2", "Float(100.0)"},
      {"25e-4", "Float(0.0025)"},
      {"0.1000000000000000055511151231257827021181583404541015625", "Float(0.1)"},
      {"1.7976931348623157e308", "Float(1.7976931348623157e308)"},
      {"1e-400", "Float(0.0)"},
      {"-1e-400", "Float(-0.0)"},
      {"1e-99999999999999999999999", "Float(0.0)"},
      {"0e99999999999999999999999", "Float(0.0)"},
      {"0.000000000000000000000000000000000000000000000000001e50", "Float(0.1)"},
      {R"("")", R"(String(""))"},
      {R"("a\"\\\/\b\f\n\r\t")", "String(\"a\\\"\\\\/\\u{8}\\u{c}\\n\\r\\t\")"},
      {R"("\u00e9\u20AC")", "String(\"\xC3\xA9\xE2\x82\xAC\")"},
      {R"("\ud83d\ude00")", "String(\"\xF0\x9F\x98\x80\")"},
      {"\"\xC3\xA9\"", "String(\"\xC3\xA9\")"},
      {"[]", "Array([])"},
      {"[ 1 , [ ] , { } ]", "Array([Integer(1), Array([]), Object({})])"},
      {R"({"b":[],"a":{}})", R"(Object({"a": Object({}), "b": Array([])}))"},
      {R"({"a":1,"a":2})", R"(Object({"a": Integer(2)}))"},
      {R"({"a":1,"b":0,"a":[3]})", R"(Object({"a": Array([Integer(3)]), "b": Integer(0)}))"},
  };
  for (const auto& [text, debug] : cases) EXPECT_EQ(read_debug(text), debug) << text;
}

TEST(JsonReaderTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999999999999999", "number out of range at line 1 column 25"},
      {"0.0000000000000000000000000000000000000000001e500", "number out of range at line 1 column 49"},
      {"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_debug(text), "error: " + error) << text;
}

// depth brackets followed by as many closers; depth 127 is the deepest that reads.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the 5 bytes {"a":, so 127 levels take columns 1 to 635 and the 128th { sits at
// column 636, where the limit error points.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonReaderTest, NestingLimit) {
  EXPECT_TRUE(Value::deserialize_json(nested_arrays(127)));
  EXPECT_EQ(read_debug(nested_arrays(128)), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(Value::deserialize_json(nested_objects(127)));
  EXPECT_EQ(read_debug(nested_objects(128)), "error: recursion limit exceeded at line 1 column 636");
  // An empty container at the limit counts as a level too.
  EXPECT_EQ(read_debug(std::string(127, '[') + "{}" + std::string(127, ']')),
            "error: recursion limit exceeded at line 1 column 128");
  // The budget comes back at every close: siblings at depth 127 are fine.
  const std::string deep = nested_arrays(126);
  // One outer array plus 126 levels puts each sibling at depth 127. Three of them read only if
  // closing a level gives its budget back.
  EXPECT_TRUE(Value::deserialize_json("[" + deep + "," + deep + "," + deep + "]"));
}

TEST(JsonReaderTest, HostileDepthFailsCleanly) {
  // A million unclosed brackets fail at column 128, not at the end of input, so the limit is
  // checked as each level opens, before anything deeper is read.
  EXPECT_EQ(read_debug(std::string(1'000'000, '[')), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += R"({"":)";
  // Only the reason is checked here: 200,000 levels of objects with empty keys.
  EXPECT_EQ(Value::deserialize_json(objects).error().reason(), "recursion limit exceeded");
}

TEST(JsonReaderTest, ReadsBackWhatTheWriterWrites) {
  const Value v = Value::from_pairs({
      {"text", Value::from_string("q\"\\/\b\f\n\r\t\x01\x1F\x7F\xC3\xA9\xF0\x9F\x98\x80")},
      {"ints", Value::from_vec({Value::from_i64(0), Value::from_i64(INT64_MIN), Value::from_i64(INT64_MAX)})},
      {"floats", Value::from_vec({Value::from_f64(1.0), Value::from_f64(-0.0), Value::from_f64(1e16),
                                  Value::from_f64(5e-324), Value::from_f64(1.7976931348623157e308),
                                  Value::from_f64(0.1), Value::from_f64(1e-5), Value::from_f64(1.5e-7)})},
      {"", Value::from_pairs({{"nested", Value::from_vec({Value(), Value::from_bool(true)})}})},
  });
  // Digests prove the same value came back. Comparing to_json again shows that writing a value
  // read back gives the same text.
  auto back = Value::deserialize_json(v.to_json());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->digest(), v.digest()) << back->debug();
  EXPECT_EQ(back->to_json(), v.to_json());
}

TEST(JsonReaderTest, MutatedInputNeverCrashes) {
  const std::string seed = R"({"a":[1,2.5,-0,1e3,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true},"e":"\"\\"})";
  std::mt19937 rng(3);
  const char alphabet[] = "[]{}\",:\\u0123456789eE+-. \ntrufalsnd\x01\xC3\xA9\xFF";
  for (int round = 0; round < 5000; ++round) {
    std::string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (s.size() + 1);
      // sizeof alphabet - 1 leaves out the literal's closing NUL byte.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: s.insert(s.begin() + at, c); break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
      }
    }
    auto r = Value::deserialize_json(s);
    if (!r) {
      EXPECT_FALSE(r.error().display().empty());
      continue;
    }
    // Whatever reads, writes and reads back to the same value.
    auto again = Value::deserialize_json(r->to_json());
    // Anything the reader accepts, the writer must write as text the reader accepts again, holding
    // the same value.
    ASSERT_TRUE(again) << s;
    EXPECT_EQ(again->digest(), r->digest()) << s;
  }
}

// A budget that keeps what the reader reports: it refuses totals above
// `limit` and says to stop after `stop_after` looks.
struct RecordingBudget final : JsonBudget {
  // Totals above this are refused; SIZE_MAX refuses nothing.
  std::size_t limit = SIZE_MAX;
  std::size_t stop_after = SIZE_MAX;
  std::size_t looks = 0;
  // The last total accepted; because the reader reports totals, not increments, this ends as the
  // whole value's size.
  std::size_t held = 0;
  std::size_t refused = 0;  // the total refused, if one was
  // A refusal records the total and returns false without touching held, so held keeps the last
  // total that fit.
  bool hold(std::size_t bytes) override {
    if (bytes > limit) {
      refused = bytes;
      return false;
    }
    held = bytes;
    return true;
  }
  // Every call counts one look, so stop_after 3 lets three checks pass and the fourth says to
  // stop.
  bool must_stop() override { return ++looks > stop_after; }
};

// Joins n items with a comma between each pair. The reserve allows one comma per item, which
// bounds the real size. With n 0 the result is just open followed by close.
std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
  std::string out(open);
  out.reserve(out.size() + n * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += close;
  return out;
}

// With an unlimited budget the counted reader must match the plain one exactly: the same value, or
// the same error text and place. The large texts make the reader report to the budget many times
// along the way.
TEST(JsonReaderTest, CountedReadingGivesWhatThePlainOneGives) {
  // Small texts of every kind, and texts large enough that the reader
  // reports many times on the way.
  std::vector<std::string> texts = {
      R"({"a":[1,2.5,-0,1e3,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true},"e":"\"\\"})",
      R"({"b":1,"a":2,"b":3})",
      "[1,2,",
      "\"\\n\\u00e9 plain \\t\"",
      "\"\xFF\"",
      repeated("[", "[]", 100000, "]"),
      repeated("[", R"({"name":"interface","index":7,"up":true})", 20000, "]"),
      repeated("{", R"("k":"v\n")", 5000, "}"),
      "\"" + std::string(1 << 20, 'x') + "\\n" + std::string(1 << 20, 'y') + "\"",
  };
  std::mt19937 rng(5);
  const std::string seed = texts[0];
  // The mutations: JSON's punctuation, a few letters and digits, and the
  // literal's closing NUL byte.
  static constexpr char kMutations[] = "[]{}\",:\\u0e. 1";
  for (int round = 0; round < 2000; ++round) {
    std::string s = seed;
    // Replaces one byte of the first text. sizeof kMutations includes the closing NUL, so a NUL
    // byte can be written into the text.
    s[rng() % s.size()] = kMutations[rng() % sizeof kMutations];
    texts.push_back(std::move(s));
  }
  for (const auto& text : texts) {
    RecordingBudget budget;
    auto plain = Value::deserialize_json(text);
    auto counted = Value::deserialize_json(text, budget);
    ASSERT_EQ(plain.has_value(), counted.has_value()) << text.substr(0, 80);
    if (plain) {
      EXPECT_EQ(counted->digest(), plain->digest()) << text.substr(0, 80);
    } else {
      EXPECT_EQ(counted.error().display(), plain.error().display()) << text.substr(0, 80);
    }
  }
}

TEST(JsonReaderTest, BudgetCountsWhatIsBuiltAndEndsTheReading) {
  const std::string empties = repeated("[", "[]", 100000, "]");
  const std::string long_text = "\"" + std::string(4 << 20, 'x') + "\"";
  // 2 MiB of text that decodes to a 1 MiB string, refused against a 256 KiB limit.
  const std::string long_escaped = "\"" + repeated("", "\\n", 1 << 20, "") + "\"";
  const std::string records = repeated("[", R"({"name":"interface","index":7})", 50000, "]");
  struct Case {
    const char* name;
    const std::string& text;
    std::size_t limit;
    std::size_t stop_after;
    std::optional<JsonError::Code> error;  // none: the value is read
    std::size_t held_at_least = 0;         // what a whole value holds, at least
    // A refusal comes once the total passes the limit, not far beyond it.
    std::size_t refused_at_most = SIZE_MAX;
  };
  // The held totals are lower bounds. For example, 100,000 empty arrays at 16 + 48 bytes each hold
  // at least 6,400,000 bytes, and a 4 MiB text holds at least 4,194,304.
  const Case cases[] = {
      // Each empty array is a slot and a block of its own.
      {"100,000 empty arrays", empties, SIZE_MAX, SIZE_MAX, std::nullopt, 100000 * (16 + 48)},
      {"100,000 empty arrays past 1 MiB", empties, 1 << 20, SIZE_MAX, JsonError::Code::OutOfMemory, 0,
       4 << 20},
      {"100,000 empty arrays, stopped", empties, SIZE_MAX, 3, JsonError::Code::Stopped},
      // A long text is refused at its length, before it is made.
      {"a 4 MiB text", long_text, SIZE_MAX, SIZE_MAX, std::nullopt, 4 << 20},
      {"a 4 MiB text past 1 MiB", long_text, 1 << 20, SIZE_MAX, JsonError::Code::OutOfMemory, 0, 5 << 20},
      {"a text of 1M escapes past 256 KiB", long_escaped, 256 << 10, SIZE_MAX, JsonError::Code::OutOfMemory,
       0, 1 << 20},
      {"50,000 records", records, SIZE_MAX, SIZE_MAX, std::nullopt, 50000 * 100},
      {"50,000 records past 1 MiB", records, 1 << 20, SIZE_MAX, JsonError::Code::OutOfMemory, 0, 4 << 20},
  };
  for (const auto& c : cases) {
    RecordingBudget budget;
    budget.limit = c.limit;
    budget.stop_after = c.stop_after;
    auto v = Value::deserialize_json(c.text, budget);
    if (c.error) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().code, *c.error) << c.name;
      // The refused total must pass the limit yet stay within refused_at_most. For the 4 MiB text
      // under a 1 MiB limit, that is at most 5 << 20 = 5,242,880 bytes.
      if (*c.error == JsonError::Code::OutOfMemory) {
        EXPECT_GT(budget.refused, c.limit) << c.name;
        EXPECT_LE(budget.refused, c.refused_at_most) << c.name;
      }
    } else {
      ASSERT_TRUE(v) << c.name << ": " << v.error().display();
      EXPECT_GE(budget.held, c.held_at_least) << c.name;
      // Holding more than four times the lower bound counts as a failure too, so the reported
      // totals are bounded on both sides.
      EXPECT_LE(budget.held, 4 * c.held_at_least) << c.name;
    }
  }
}

}  // namespace
}  // namespace va
