/*
 * Writes a double as display, JSON or debug text, all built from one digit string and decimal
 * exponent that shortest_digits takes out of std::to_chars scientific output. put_positional and
 * put_scientific lay those digits out. Each writer first handles zero, infinity and NaN as it
 * needs, then chooses a layout. Each string-returning function wraps its matching writer.
 */
#include "core/src/value/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace va {
namespace {

void put_int(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The digits in plain positional form: "0.00ddd", "dd.ddd" or "ddd000".
void put_positional(std::string& out, const ShortestDigits& d) {
  // Here `e` is the number of digits before the decimal point. For example, digits "15" give
  // "0.015" with e=-1, "1.5" with e=1 and "1500" with e=3.
  const std::string_view digits(d.digits, d.count);
  const int e = d.exponent;
  const int n = d.count;
  if (d.negative) out.push_back('-');
  if (e <= 0) {
    out += "0.";
    out.append(std::size_t(-e), '0');
    out += digits;
  } else if (e < n) {
    out += digits.substr(0, e);
    out.push_back('.');
    out += digits.substr(e);
  } else {
    out += digits;
    out.append(std::size_t(e - n), '0');
  }
}

// The digits in scientific form: "d.ddde-7", "de16".
void put_scientific(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, std::size_t(d.count - 1));
  }
  out.push_back('e');
  // `exponent` is for the 0.d1d2… form, so the d1.d2… form needs one less. For example, digits
  // "15" with exponent -6 give "1.5e-7".
  put_int(out, d.exponent - 1);
}

}  // namespace

ShortestDigits shortest_digits(double x) {
  ShortestDigits d{};
  d.negative = std::signbit(x);
  if (x == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.exponent = 1;
    return d;
  }
  // Scientific form without a precision is the shortest round trip, ties
  // going to the digits nearest the exact value: "1.2345e+17", "5e-324".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const char* p = buf;
  int n = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[n++] = *p;
  }
  while (n > 1 && d.digits[n - 1] == '0') --n;
  int exp10 = 0;
  if (p != r.ptr) {
    ++p;  // 'e'
    // std::from_chars does not accept a leading '+'.
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exp10);
  }
  d.count = n;
  // A to_chars value d.ddd×10^X equals 0.dddd×10^(X+1). For example, "1.5e-07" gives digits "15"
  // and exponent -6.
  d.exponent = exp10 + 1;
  return d;
}

void write_float_display(std::string& out, double x) {
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  put_positional(out, shortest_digits(x));
}

std::string float_display(double x) {
  std::string out;
  write_float_display(out, x);
  return out;
}

void write_float_json(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(x);
  // Magnitudes from 1e-5 up to below 1e16 are written positionally. For example, 1e-5 (exponent
  // -4) gives "0.00001" and 1e16 (exponent 17) gives "1e16".
  if (d.exponent > -5 && d.exponent <= 16) {
    put_positional(out, d);
    // When there are no fractional digits, ".0" keeps the text readable as a float. For example,
    // 1e15 gives "1000000000000000.0".
    if (d.exponent >= d.count) out += ".0";
  } else {
    put_scientific(out, d);
  }
}

std::string float_json(double x) {
  std::string out;
  write_float_json(out, x);
  return out;
}

void write_float_debug(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(x);
  const double mag = std::fabs(x);
  // Choosing by magnitude makes 1e-5 come out as "1e-5" here, where the JSON text gives "0.00001".
  if (mag < 1e-4 || mag >= 1e16) {
    put_scientific(out, d);
    return;
  }
  put_positional(out, d);
  if (d.exponent >= d.count) out += ".0";
}

std::string float_debug(double x) {
  std::string out;
  write_float_debug(out, x);
  return out;
}

}  // namespace va
