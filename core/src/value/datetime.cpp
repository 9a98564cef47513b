/*
 * Converts an instant kept as whole days since 1970-01-01, seconds of the day and nanoseconds to
 * and from Unix seconds, system_clock time points and RFC 3339 text. The calendar work goes
 * through days_from_civil and civil_from_days, which count in 400-year eras of 146097 days with
 * each year starting in March. Parsing reads fields with Cursor, checks their ranges, builds local
 * seconds, subtracts the offset and ends in from_unix, which does the final range check. A leap
 * second is stored as second 59 with the nanosecond field at or above one billion, and writing
 * turns that back into second 60.
 */
#include "core/src/value/datetime.hpp"

#include <limits>

namespace va {
namespace {

constexpr int64_t kSecsPerDay = 86400;
constexpr uint32_t kNanosPerSec = 1'000'000'000;

// Digits are collected least significant first, then emitted in reverse after zero padding up to
// `width`. For example, 7 with width 2 gives "07". A longer number is never cut, so 12345 with
// width 4 gives "12345".
void put_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Rounds toward negative infinity, where C++ `/` truncates toward zero. For example, floor_div(-1,
// 86400) is 0 - 1 = -1, so one second before the epoch falls on day -1. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1..12 or kDays is read out of bounds. parse_rfc3339 checks the month before calling
// this.
uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A small cursor over RFC 3339 text.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool eat_any(std::string_view chars) {
    if (i < s.size() && chars.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  std::optional<uint32_t> digits(int n) {
    // On failure the cursor does not move.
    if (i + n > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint32_t(c - '0');
    }
    i += n;
    return v;
  }
};

}  // namespace

// Moving January and February into the previous year puts the leap day at the end of a March-based
// year. Then `doy` follows from (153*mp+2)/5. For example, 1970-01-01 gives y=1969, era=4,
// yoe=369, doy=306 and doe=135080, and 4*146097+135080-719468 = 0.
int64_t days_from_civil(CivilDate date) {
  const int64_t y = int64_t{date.year} - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t m = date.month;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// This is the inverse of days_from_civil. For example, day 0 gives z=719468, era=4 and doe=135080.
// From those, yoe=(135080-92+3)/365=369, doy=306, mp=10, d=1 and m=1, and y=369+1600+1=1970.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{int32_t(y), uint32_t(m), uint32_t(d)};
}

DateTime DateTime::now() {
  return from_time_point(std::chrono::system_clock::now());
}

std::optional<DateTime> DateTime::from_unix(int64_t secs, uint32_t nanos) {
  // Values from one billion up to 1,999,999,999 are accepted because they mark a leap second.
  if (nanos >= 2 * kNanosPerSec) return std::nullopt;
  const int64_t days = floor_div(secs, kSecsPerDay);
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  // floor_div keeps seconds of the day in 0..86399. For example, secs=-1 gives day -1 and second
  // 86399, which is 1969-12-31T23:59:59.
  return DateTime(int32_t(days), uint32_t(secs - days * kSecsPerDay), nanos);
}

DateTime DateTime::from_time_point(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Flooring keeps `nanos` non-negative for instants before the epoch.
  const int64_t secs = floor_div(ns, kNanosPerSec);
  const auto nanos = uint32_t(ns - secs * kNanosPerSec);
  // A system clock in nanoseconds spans a few hundred years: always in range.
  return *from_unix(secs, nanos);
}

std::chrono::system_clock::time_point DateTime::to_time_point() const {
  using namespace std::chrono;
  // Saturate at what the clock can hold rather than overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSec - 2;
  const int64_t secs = unix_seconds();
  if (secs > kMaxSecs) return system_clock::time_point::max();
  if (secs < -kMaxSecs) return system_clock::time_point::min();
  // duration_cast truncates when the clock's duration is coarser than nanoseconds.
  const auto d = duration_cast<system_clock::duration>(nanoseconds(secs * int64_t{kNanosPerSec} + nanos_));
  return system_clock::time_point(d);
}

void DateTime::write_rfc3339(std::string& out) const {
  const CivilDate d = date();
  // Years outside 0..9999 get an explicit sign and at least four digits, which is the extended
  // form parse_rfc3339 reads back.
  if (d.year >= 0 && d.year <= 9999) {
    put_digits(out, uint64_t(d.year), 4);
  } else {
    out.push_back(d.year < 0 ? '-' : '+');
    put_digits(out, d.year < 0 ? uint64_t(-int64_t{d.year}) : uint64_t(d.year), 4);
  }
  out.push_back('-');
  put_digits(out, d.month, 2);
  out.push_back('-');
  put_digits(out, d.day, 2);
  out.push_back('T');
  uint32_t secs = secs_;
  uint32_t nanos = nanos_;
  // Hours and minutes come from `secs`, but the shown second is bumped to 60 when the nanosecond
  // field marks a leap second.
  uint32_t second = secs % 60;
  if (nanos >= kNanosPerSec) {  // leap second: shown as second 60
    nanos -= kNanosPerSec;
    second += 1;
  }
  put_digits(out, secs / 3600, 2);
  out.push_back(':');
  put_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, second, 2);
  if (nanos != 0) {
    out.push_back('.');
    // Uses the shortest of 3, 6 or 9 digits that is exact. For example, 1,500,000 ns is not a
    // whole number of milliseconds, so it is written as 1500 with six digits, ".001500".
    if (nanos % 1'000'000 == 0) {
      put_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      put_digits(out, nanos / 1000, 6);
    } else {
      put_digits(out, nanos, 9);
    }
  }
  out.push_back('Z');
}

std::string DateTime::to_rfc3339() const {
  std::string out;
  out.reserve(32);
  write_rfc3339(out);
  return out;
}

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int64_t year;
  // A sign is recognised only as the first character of the text.
  if (!c.at_end() && (text[0] == '+' || text[0] == '-')) {
    // Extended year: a sign and at least four digits.
    const bool neg = text[0] == '-';
    ++c.i;
    std::size_t start = c.i;
    int64_t y = 0;
    while (!c.at_end() && text[c.i] >= '0' && text[c.i] <= '9') {
      y = y * 10 + (text[c.i] - '0');
      // Bounds the accumulated year so that further digits cannot overflow. Years whose day count
      // exceeds int32 are still refused later by from_unix.
      if (y > 10'000'000) return std::nullopt;
      ++c.i;
    }
    if (c.i - start < 4) return std::nullopt;
    year = neg ? -y : y;
  } else {
    auto y = c.digits(4);
    if (!y) return std::nullopt;
    year = *y;
  }
  if (!c.eat('-')) return std::nullopt;
  auto month = c.digits(2);
  if (!month || !c.eat('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.eat_any("Tt ")) return std::nullopt;
  auto hour = c.digits(2);
  if (!hour || !c.eat(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute || !c.eat(':')) return std::nullopt;
  auto second = c.digits(2);
  if (!second) return std::nullopt;
  uint32_t nanos = 0;
  if (c.eat('.')) {
    int n = 0;
    while (!c.at_end() && text[c.i] >= '0' && text[c.i] <= '9') {
      // Digits past the ninth are read but dropped, which truncates rather than rounds.
      if (n < 9) nanos = nanos * 10 + uint32_t(text[c.i] - '0');
      ++n;
      ++c.i;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds. For example, ".5" has n=1 and nanos=5, and five multiplications by
    // ten give 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (c.eat_any("Zz")) {
  } else if (!c.at_end() && (text[c.i] == '+' || text[c.i] == '-')) {
    const int64_t sign = text[c.i] == '-' ? -1 : 1;
    ++c.i;
    auto oh = c.digits(2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  // The month is checked first, so days_in_month only ever sees 1..12.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month)) return std::nullopt;
  // Second 60 is accepted at any time of day, not only at 23:59.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  if (*second == 60) {
    // A leap second is kept as second 59 with the nanosecond field past 1e9.
    nanos += kNanosPerSec;
  }
  const uint32_t sec = *second == 60 ? 59 : *second;
  const int64_t days = days_from_civil(CivilDate{int32_t(year), *month, *day});
  const int64_t local = days * kSecsPerDay + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + sec;
  // Subtracting the offset gives UTC. For example, 01:00:00+01:00 gives local = days*86400+3600
  // and offset 3600, which is midnight UTC.
  return from_unix(local - offset, nanos);
}

}  // namespace va
