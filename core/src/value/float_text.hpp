// Text forms of a binary64 number, all built on its shortest round-trip
// decimal digits: the display text (plain positional, never an exponent),
// the JSON text (at least one fractional digit, an exponent for large or tiny
// magnitudes) and the debug text used in log records.
#pragma once

#include <string>

namespace va {

// The shortest decimal digits d1..dn that read back to the same double (of
// several, the one nearest the exact value) and e with |x| = 0.d1..dn * 10^e.
// For zero the digits are "0" and e is 1. Only for finite numbers.
struct ShortestDigits {
  char digits[24];
  int count;
  int exponent;
  bool negative;
};
ShortestDigits shortest_digits(double x);

// 1.0 -> "1", 0.1 -> "0.1", 1e21 -> "1" and 21 zeros, -0.0 -> "-0", inf -> "inf".
void write_float_display(std::string& out, double x);
std::string float_display(double x);

// 1.0 -> "1.0", 1e15 -> "1000000000000000.0", 1e16 -> "1e16", 1.5e-7 -> "1.5e-7".
// Infinities (which JSON cannot hold) write "null".
void write_float_json(std::string& out, double x);
std::string float_json(double x);

// 1.0 -> "1.0", 0.5 -> "0.5", 1e16 -> "1e16", 1e-5 -> "1e-5", -0.0 -> "-0.0".
void write_float_debug(std::string& out, double x);
std::string float_debug(double x);

}  // namespace va
