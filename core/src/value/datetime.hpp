// An instant in UTC with nanosecond precision: a proleptic Gregorian date
// (signed year), seconds since midnight and a nanosecond field in which
// 1,000,000,000 and above mark a leap second.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace va {

struct CivilDate {
  int32_t year;
  uint32_t month;  // 1..12
  uint32_t day;    // 1..31
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(int64_t days);

class DateTime {
 public:
  constexpr DateTime() = default;
  // `days` since 1970-01-01, `secs` 0..86399, `nanos` 0..1,999,999,999.
  constexpr DateTime(int32_t days, uint32_t secs, uint32_t nanos) : days_(days), secs_(secs), nanos_(nanos) {}

  static DateTime now();
  // Seconds and nanoseconds since the Unix epoch; nullopt when out of range.
  static std::optional<DateTime> from_unix(int64_t secs, uint32_t nanos = 0);
  static DateTime from_time_point(std::chrono::system_clock::time_point tp);

  int32_t days() const { return days_; }
  uint32_t secs_of_day() const { return secs_; }
  uint32_t nanos() const { return nanos_; }
  CivilDate date() const { return civil_from_days(days_); }

  // Seconds since the Unix epoch (a leap second counts as the second before it).
  int64_t unix_seconds() const { return int64_t{days_} * 86400 + secs_; }
  std::chrono::system_clock::time_point to_time_point() const;

  // RFC 3339 text with "T" and "Z", four-digit year, a fraction of 0, 3, 6
  // or 9 digits chosen by the nanoseconds.
  std::string to_rfc3339() const;
  void write_rfc3339(std::string& out) const;
  // Reads RFC 3339 text (any offset, converted to UTC), including the signed
  // years outside 0..9999 that to_rfc3339 writes. The whole text must match.
  static std::optional<DateTime> parse_rfc3339(std::string_view text);

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
  friend constexpr bool operator==(const DateTime&, const DateTime&) = default;

 private:
  int32_t days_ = 0;
  uint32_t secs_ = 0;
  uint32_t nanos_ = 0;
};

}  // namespace va
