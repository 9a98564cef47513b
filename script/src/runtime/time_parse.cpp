/*
 * Checks a fixed-width RFC 3339 date-time and turns it into Unix seconds plus the written offset.
 * A Scanner walks the text from left to right, and each step fails with one of four fixed
 * messages. parse_rfc3339 chains those steps through VA_TRY, which returns the first failure.
 * Field ranges are checked only after the whole form has been read, so malformed text reports its
 * shape error before any range error.
 */
#include "script/src/runtime/time_parse.hpp"

#include "core/src/value/datetime.hpp"

namespace va::script {

namespace {

constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Callers must check at_end first; peek does no bounds check.
  char peek() const { return text_[pos_]; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void skip(std::size_t n) { pos_ += n; }

  // Exactly `count` decimal digits.
  std::expected<int, const char*> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // Running out mid-number gives kShort and a non-digit gives kInvalid, e.g. digits(4) on
      // "20a" fails at 'a' with kInvalid.
      if (at_end()) return std::unexpected(kShort);
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<void, const char*> literal(char want) {
    if (at_end()) return std::unexpected(kShort);
    if (text_[pos_] != want) return std::unexpected(kInvalid);
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be within 1..12. For example, 1900 is not a leap year, so February has 28
  // days, while 2000 is, so it has 29.
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::expected<ParsedDateTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  bool out_of_range = false;  // reported once the form itself is complete
#define VA_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::string(var.error()))

  VA_TRY(year, s.digits(4));
  VA_TRY(d1, s.literal('-'));
  VA_TRY(month, s.digits(2));
  VA_TRY(d2, s.literal('-'));
  VA_TRY(day, s.digits(2));
  if (s.at_end()) return std::unexpected(kShort);
  if (char c = s.peek(); c == 'T' || c == 't' || c == ' ') {
    s.skip(1);
  } else {
    return std::unexpected(kInvalid);
  }
  VA_TRY(hour, s.digits(2));
  VA_TRY(c1, s.literal(':'));
  VA_TRY(minute, s.digits(2));
  VA_TRY(c2, s.literal(':'));
  VA_TRY(second, s.digits(2));
  if (!s.at_end() && s.peek() == '.') {
    s.skip(1);
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      s.skip(1);
      ++count;
    }
    // A '.' needs at least one digit after it. The digits are only skipped, so the fraction never
    // changes the result.
    if (count == 0) return std::unexpected(s.at_end() ? kShort : kInvalid);
  }
  if (s.at_end()) return std::unexpected(kShort);
  int offset = 0;
  if (char c = s.peek(); c == 'Z' || c == 'z') {
    s.skip(1);
  } else {
    int sign = 0;
    if (c == '+') {
      sign = 1;
      s.skip(1);
    } else if (c == '-') {
      sign = -1;
      s.skip(1);
    } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      sign = -1;
      s.skip(3);
    } else {
      return std::unexpected(kInvalid);
    }
    VA_TRY(oh, s.digits(2));
    VA_TRY(c3, s.literal(':'));
    VA_TRY(om, s.digits(2));
    // Offset fields are only flagged here, so a later shape error, such as trailing text, is still
    // the one reported.
    if (*oh > 23 || *om > 59) out_of_range = true;
    // "-05:30" gives -1 * (5*3600 + 30*60) = -19800.
    offset = sign * (*oh * 3600 + *om * 60);
  }
#undef VA_TRY
  if (!s.at_end()) return std::unexpected(kTrailing);
  // Seconds may reach 60 to allow a leap second.
  if (out_of_range || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::unexpected(kRange);
  }
  if (*day > days_in_month(*year, *month)) return std::unexpected(kRange);
  // A leap second (60) counts as the second before it.
  const int sec = *second == 60 ? 59 : *second;
  const int64_t days =
      days_from_civil(CivilDate{*year, static_cast<uint32_t>(*month), static_cast<uint32_t>(*day)});
  ParsedDateTime out;
  out.offset_seconds = offset;
  // Subtracting the offset converts local time to UTC. For "1970-01-02T00:00:00+01:00": days = 1,
  // so the result is 86400 - 3600 = 82800.
  out.unix_seconds = days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
  return out;
}

}  // namespace va::script
