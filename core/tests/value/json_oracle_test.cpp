// The JSON writer's output as other readers see it: Python's json module and
// jq must accept it, and what they read must come back as the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "core/tests/value/json_differential.hpp"
#include "core/tests/value/oracle.hpp"

namespace va {
namespace {

// Random values of the kinds that JSON holds without loss.
class Generator {
 public:
  Generator(uint32_t seed, bool floats) : rng_(seed), floats_(floats) {}

  Value value(int depth) {
    switch (rng_() % (depth > 0 ? 7 : 5)) {
      case 0: return Value();
      case 1: return Value::from_bool(rng_() % 2);
      case 2: return number();
      case 3: return Value::from_string(text());
      case 4: return floats_ ? Value::from_f64(real()) : number();
      case 5: {
        Array items;
        for (int n = int(rng_() % 5); n > 0; --n) items.push_back(value(depth - 1));
        return Value::from_vec(std::move(items));
      }
      default: {
        std::vector<std::pair<Text, Value>> pairs;
        for (int n = int(rng_() % 5); n > 0; --n) pairs.emplace_back(text(), value(depth - 1));
        return Value::from_pairs(std::move(pairs));
      }
    }
  }

 private:
  Value number() {
    // Within +-2^53 so that readers keeping numbers as doubles stay exact.
    const int64_t limit = int64_t{1} << 53;
    return Value::from_i64(int64_t(rng_() % uint64_t(2 * limit + 1)) - limit);
  }

  double real() {
    for (;;) {
      const double x = std::bit_cast<double>(uint64_t(rng_()) << 32 | rng_());
      if (std::isfinite(x)) return rng_() % 2 ? x : double(int32_t(rng_())) / 1024;
    }
  }

  std::string text() {
    static const char32_t kPool[] = {'a',  'Z',  '0',    ' ',    '"',     '\\',     '/',
                                     '\b', '\f', '\n',   '\r',   '\t',    0x01,     0x1F,
                                     0x7F, 0xE9, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF, 0};
    std::string s;
    for (int n = int(rng_() % 8); n > 0; --n)
      append_utf8(s, kPool[rng_() % (sizeof kPool / sizeof kPool[0])]);
    return s;
  }

  std::mt19937 rng_;
  bool floats_;
};

std::vector<Value> samples(bool floats) {
  Generator g(floats ? 21 : 22, floats);
  std::vector<Value> values;
  for (int i = 0; i < 300; ++i) values.push_back(g.value(4));
  return values;
}

// One compact JSON text per line (the writer never emits a raw line feed).
std::string lines_of(const std::vector<Value>& values) {
  std::string s;
  for (const auto& v : values) {
    v.write_json(s);
    s.push_back('\n');
  }
  return s;
}

void expect_same_values(const std::vector<Value>& values, const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  for (const auto& v : values) {
    ASSERT_TRUE(std::getline(lines, line));
    auto back = Value::deserialize_json(line);
    ASSERT_TRUE(back) << back.error().display() << " in " << line;
    EXPECT_EQ(back->digest(), v.digest()) << v.to_json() << " came back as " << line;
  }
}

TEST(JsonOracleTest, PythonReadsTheSameValues) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  const auto values = samples(true);
  // Strict parsing (no NaN/Infinity constants), written back with ASCII
  // escapes so that our reader meets \u escapes and surrogate pairs too.
  const auto out = test::run_filter(
      "/usr/bin/python3 -c '\n"
      "import sys, json\n"
      "def refuse(name): raise ValueError(name)\n"
      "for line in sys.stdin:\n"
      "    v = json.loads(line, parse_constant=refuse)\n"
      "    print(json.dumps(v, ensure_ascii=True, allow_nan=False))\n"
      "'",
      lines_of(values));
  ASSERT_TRUE(out) << "python3 refused the writer's output";
  expect_same_values(values, *out);
}

TEST(JsonOracleTest, JqReadsTheSameValues) {
  if (!test::have_program("/usr/bin/jq")) GTEST_SKIP() << "jq not installed";
  // jq keeps numbers as doubles and may drop a ".0": integers only here.
  const auto values = samples(false);
  const auto out = test::run_filter("/usr/bin/jq -c .", lines_of(values));
  ASSERT_TRUE(out) << "jq refused the writer's output";
  expect_same_values(values, *out);
}

TEST(JsonOracleTest, JqAcceptsEveryKind) {
  if (!test::have_program("/usr/bin/jq")) GTEST_SKIP() << "jq not installed";
  const Value v = Value::from_pairs({
      {"bytes", Value::from_bytes("\xC3\x28ok")},
      {"time", Value::from_datetime(DateTime(19844, 43200, 5))},
      {"inf", Value::from_f64(INFINITY)},
      {"floats", Value::from_vec({Value::from_f64(-0.0), Value::from_f64(1e16), Value::from_f64(5e-324),
                                  Value::from_f64(1.5e-7), Value::from_f64(1e300)})},
      {"controls", Value::from_string(std::string("\0\x01\x1F\x7F", 4))},
  });
  const auto out = test::run_filter("/usr/bin/jq -c '.bytes, .time, .inf, .controls'", v.to_json());
  ASSERT_TRUE(out);
  // jq writes DEL back as an escape of its own.
  EXPECT_EQ(
      *out,
      "\"\xEF\xBF\xBD(ok\"\n\"2024-05-01T12:00:00.000000005Z\"\nnull\n\"\\u0000\\u0001\\u001f\\u007f\"\n");
}

TEST(JsonOracleTest, ReaderAgreesWithPythonOnMutatedTexts) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(17);
  const int both = test::json_differential_round(rng, 3000);
  // Make sure the mutations leave enough texts readable to compare values.
  EXPECT_GT(both, 100);
}

}  // namespace
}  // namespace va
