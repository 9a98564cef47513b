// Display, JSON and debug texts of binary64 numbers, and the shortest digits
// under them checked against Python's repr().
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include "core/src/value/float_text.hpp"
#include "core/tests/value/oracle.hpp"

namespace va {
namespace {

// Checks the three texts of a double against a fixed table, checks that every text reads back to
// the same bits for a few thousand sampled doubles, and checks the shortest digits under them
// against Python. Display never uses an exponent and drops a whole number's ".0". JSON always has
// a "." or an "e" and writes infinities as null. Debug switches to an exponent from 1e16 up and
// below 1e-4, where JSON waits until below 1e-5. Each FloatCase holds a number and its expected
// display, JSON and debug text.
struct FloatCase {
  double x;
  std::string display, json, debug;
};

TEST(FloatTextTest, Table) {
  const std::string max_display = "17976931348623157" + std::string(292, '0');
  const FloatCase cases[] = {
      {1.0, "1", "1.0", "1.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {1.5, "1.5", "1.5", "1.5"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {12.34, "12.34", "12.34", "12.34"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {INFINITY, "inf", "null", "inf"},
      {-INFINITY, "-inf", "null", "-inf"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {1.5e16, "15000000000000000", "1.5e16", "1.5e16"},
      {9007199254740992.0, "9007199254740992", "9007199254740992.0", "9007199254740992.0"},
      {1e21, "1" + std::string(21, '0'), "1e21", "1e21"},
      // Whole numbers beyond 2^53: the short digits, not the exact binary value.
      {100000000000000000000000.0, "1" + std::string(23, '0'), "1e23", "1e23"},
      {9223372036854775808.0, "9223372036854776000", "9.223372036854776e18", "9.223372036854776e18"},
      {9007199254740994.0, "9007199254740994", "9007199254740994.0", "9007199254740994.0"},
      {1.2345678901234568e17, "123456789012345680", "1.2345678901234568e17", "1.2345678901234568e17"},
      {1.7976931348623157e308, max_display, "1.7976931348623157e308", "1.7976931348623157e308"},
      {0.001, "0.001", "0.001", "0.001"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {5e-5, "0.00005", "0.00005", "5e-5"},
      {1e-5, "0.00001", "0.00001", "1e-5"},
      {1e-6, "0.000001", "1e-6", "1e-6"},
      {1e-7, "0.0000001", "1e-7", "1e-7"},
      {-1.5e-7, "-0.00000015", "-1.5e-7", "-1.5e-7"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_display(c.x), c.display) << c.json;
    EXPECT_EQ(float_json(c.x), c.json) << c.json;
    EXPECT_EQ(float_debug(c.x), c.debug) << c.json;
  }
}

// Reads a number with std::from_chars; on text it cannot parse, x keeps 0, which then fails the
// bit comparison unless the sample was zero.
double read_double(const std::string& s) {
  double x = 0;
  std::from_chars(s.data(), s.data() + s.size(), x);
  return x;
}

// Random bit patterns reach subnormals, negative numbers and every exponent; non-finite patterns
// are skipped since they have no digits to check. The powers of ten, one every seventh exponent,
// cover both ends of the range.
std::vector<double> sample_doubles() {
  std::vector<double> xs;
  std::mt19937_64 rng(5);
  while (xs.size() < 1500) {
    const double x = std::bit_cast<double>(rng());
    if (std::isfinite(x)) xs.push_back(x);
  }
  // Short decimals, where ties between candidate digit strings are likely.
  for (int i = 0; i < 500; ++i)
    xs.push_back(double(int64_t(rng() % 2000001) - 1000000) / std::pow(10.0, rng() % 12));
  for (int e = -324; e <= 308; e += 7) xs.push_back(std::pow(10.0, e));
  return xs;
}

TEST(FloatTextTest, EveryTextReadsBackToTheSameNumber) {
  for (const double x : sample_doubles()) {
    const std::string json = float_json(x), display = float_display(x), debug = float_debug(x);
    // Bits are compared rather than values so that -0 must not read back as 0.
    EXPECT_EQ(std::bit_cast<uint64_t>(read_double(json)), std::bit_cast<uint64_t>(x)) << json;
    EXPECT_EQ(std::bit_cast<uint64_t>(read_double(display)), std::bit_cast<uint64_t>(x)) << display;
    EXPECT_EQ(std::bit_cast<uint64_t>(read_double(debug)), std::bit_cast<uint64_t>(x)) << debug;
    EXPECT_EQ(display.find_first_of("e"), std::string::npos) << display;
    EXPECT_NE(json.find_first_of(".e"), std::string::npos) << json;
  }
}

TEST(FloatTextTest, ShortestDigitsAgreeWithPythonRepr) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  const auto xs = sample_doubles();
  std::string input;
  for (const double x : xs)
    input += test::to_hex(std::string_view(reinterpret_cast<const char*>(&x), 8)) + "\n";
  // Python's repr is the shortest round trip, nearest the exact value on ties.
  const auto out = test::run_filter(
      "/usr/bin/python3 -c '\n"
      "import sys, struct\n"
      "from decimal import Decimal\n"
      "for line in sys.stdin:\n"
      "    x = struct.unpack(\"<d\", bytes.fromhex(line.strip()))[0]\n"
      "    d = Decimal(repr(abs(x))).normalize()\n"
      "    t = d.as_tuple()\n"
      "    digits = \"\".join(map(str, t.digits))\n"
      "    print(digits if d != 0 else \"0\", len(t.digits) + t.exponent if d != 0 else 1)\n"
      "'",
      input);
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (const double x : xs) {
    std::string digits;
    int exponent = 0;
    // The script prints repr's digits with trailing zeros stripped and the exponent e for which
    // the number is 0.digits times ten to e: 12.34 gives 1234 and 2, and zero gives 0 and 1. The
    // script drops the sign through abs.
    ASSERT_TRUE(lines >> digits >> exponent);
    const ShortestDigits d = shortest_digits(x);
    EXPECT_EQ(std::string(d.digits, d.count), digits) << float_json(x);
    EXPECT_EQ(d.exponent, exponent) << float_json(x);
  }
}

}  // namespace
}  // namespace va
