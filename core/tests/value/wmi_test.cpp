// Conversion of WMI property values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/value/value.hpp"
#include "core/src/value/wmi.hpp"

namespace va {
namespace {

// Wraps any value the variant accepts, so the cases can list plain C++ values.
WmiVariant var(auto x) {
  return WmiVariant{x};
}

// Turns success and failure alike into one string: the debug text of the value, or "error: "
// followed by the error's display text.
std::string convert(const WmiVariant& v) {
  auto r = Value::from_wmi_variant(v);
  return r ? r->debug() : "error: " + r.error().display();
}

// Signed and unsigned integers up to INT64_MAX become Integer, while larger unsigned values become
// Float. A float widens to double, so 0.1f shows its exact binary value. Empty and Null both
// become Null, and arrays convert element by element, nested ones included.
TEST(WmiTest, ScalarsAndArrays) {
  const std::pair<WmiVariant, std::string> cases[] = {
      {var(WmiVariant::Empty{}), "Null"},
      {var(WmiVariant::Null{}), "Null"},
      {var(std::string("Intel")), R"(String("Intel"))"},
      {var(std::string()), R"(String(""))"},
      {var(int8_t{-1}), "Integer(-1)"},
      {var(int16_t{-300}), "Integer(-300)"},
      {var(int32_t{INT32_MIN}), "Integer(-2147483648)"},
      {var(int64_t{INT64_MIN}), "Integer(-9223372036854775808)"},
      {var(uint8_t{255}), "Integer(255)"},
      {var(uint16_t{65535}), "Integer(65535)"},
      {var(uint32_t{UINT32_MAX}), "Integer(4294967295)"},
      {var(uint64_t{INT64_MAX}), "Integer(9223372036854775807)"},
      // Above the signed range the magnitude survives as Float, never a negative number.
      {var(uint64_t{uint64_t(INT64_MAX) + 1}), "Float(9.223372036854776e18)"},
      {var(uint64_t{UINT64_MAX}), "Float(1.8446744073709552e19)"},
      {var(0.1f), "Float(0.10000000149011612)"},
      {var(2.5), "Float(2.5)"},
      {var(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {var(std::numeric_limits<float>::infinity()), "Float(inf)"},
      {var(true), "Boolean(true)"},
      {var(WmiVariant::Array{}), "Array([])"},
      {var(WmiVariant::Array{var(std::string("a")), var(uint16_t{80}), var(false)}),
       R"(Array([String("a"), Integer(80), Boolean(false)]))"},
      {var(WmiVariant::Array{var(WmiVariant::Array{var(1.5)}), var(WmiVariant::Array{})}),
       "Array([Array([Float(1.5)]), Array([])])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(convert(v), text) << v.debug();
}

// NaN of either width, embedded objects and interfaces are refused, and the error names only the
// first offending element.
TEST(WmiTest, Refusals) {
  const std::string nan_error = "error: invalid value: floating point `NaN`, expected any valid JSON value";
  const std::pair<WmiVariant, std::string> cases[] = {
      {var(std::nan("")), nan_error},
      {var(std::nanf("")), nan_error},
      // The first failing element fails the whole array; nothing partial comes back.
      {var(WmiVariant::Array{var(1.0), var(std::nan("")), var(WmiVariant::EmbeddedObject{"Win32_Foo"})}),
       nan_error},
      {var(WmiVariant::EmbeddedObject{"Win32_NetworkAdapter"}),
       R"(error: Invalid variant Object("Win32_NetworkAdapter") during deserialization)"},
      {var(WmiVariant::Interface{"IUnknown"}),
       R"(error: Invalid variant Unknown("IUnknown") during deserialization)"},
      {var(WmiVariant::Array{var(int32_t{1}), var(WmiVariant::Interface{"IDispatch"})}),
       R"(error: Invalid variant Unknown("IDispatch") during deserialization)"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(convert(v), text) << v.debug();
}

// Two thousand nested one-element arrays must convert without running out of stack.
TEST(WmiTest, DeeplyNestedArraysConvertWithoutRecursion) {
  WmiVariant v = var(int32_t{7});
  for (int i = 0; i < 2000; ++i) {
    WmiVariant::Array level;
    level.push_back(std::move(v));  // moved, not copied: building stays linear
    v = WmiVariant{std::move(level)};
  }
  auto r = Value::from_wmi_variant(v);
  ASSERT_TRUE(r);
  int depth = 0;
  const Value* cur = &*r;
  // Walks down while the current value is an array, checking that each level has exactly one
  // element, then checks the integer at the bottom.
  while (const Array* a = cur->as_array()) {
    ASSERT_EQ(a->size(), 1u);
    cur = &(*a)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 2000);
  EXPECT_EQ(cur->as_i64(), 7);
}

}  // namespace
}  // namespace va
