/*
 * Renders log timestamps and log lines without locale or time-zone lookups. Times are UTC
 * microseconds turned into the fixed "YYYY-MM-DDTHH:MM:SS.ffffffZ" layout by pure integer
 * arithmetic. format_line builds an owned string, while format_line_into writes into a caller's
 * buffer and truncates to fit.
 */
#include "agent/src/logging/line_format.hpp"

#include <cstring>

namespace va::agent::logging {
namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the day count so that day 0 falls on a 1 March, which puts the leap day at the end of a
  // year. Eras of 400 years span 146097 days. Tracing z = 0: era 4, doe 135080, yoe 369, doy 306,
  // mp 10, so m = 1, d = 1 and y = 1969 + 1.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February count in the March-based year before, so they move to the next calendar
  // year.
  if (m <= 2) ++y;
}

// Writes exactly `width` digits right-aligned with leading zeros and silently drops any higher
// digits.
void put_digits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity, so floor_div(-1, 86400) is -1 and a second before the epoch
  // falls on the previous day.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void put_date(char* out, std::int64_t seconds) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(floor_div(seconds, 86400), y, m, d);
  // Years before 0 print as 0000 and years of five digits keep their last four, so the date is
  // always ten characters.
  put_digits(out, static_cast<std::uint64_t>(y < 0 ? 0 : y) % 10000, 4);
  out[4] = '-';
  put_digits(out + 5, m, 2);
  out[7] = '-';
  put_digits(out + 8, d, 2);
}

}  // namespace

void format_date(std::int64_t seconds, char (&out)[kDateTextSize]) {
  put_date(out, seconds);
}

void format_time(std::int64_t micros, char (&out)[kTimeTextSize]) {
  std::int64_t seconds = floor_div(micros, 1'000'000);
  // Example: micros = -1 gives seconds -1, fraction 999999 and of_day 86399, which prints
  // 23:59:59.999999 on the day before the epoch.
  auto fraction = static_cast<std::uint64_t>(micros - seconds * 1'000'000);
  put_date(out, seconds);
  auto of_day = static_cast<std::uint64_t>(seconds - floor_div(seconds, 86400) * 86400);
  out[10] = 'T';
  put_digits(out + 11, of_day / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, of_day / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, of_day % 60, 2);
  out[19] = '.';
  put_digits(out + 20, fraction, 6);
  // No terminating zero is written; callers copy the stamp by kTimeTextSize.
  out[26] = 'Z';
}

// Every level is five characters wide, so the target column lines up across lines.
std::string_view padded_level(va::log::Level level) {
  switch (level) {
    case va::log::Level::Error: return "ERROR";
    case va::log::Level::Warn: return " WARN";
    case va::log::Level::Info: return " INFO";
    case va::log::Level::Debug: return "DEBUG";
    case va::log::Level::Trace: return "TRACE";
  }
  return "?????";
}

std::int64_t to_micros(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::string format_line(std::chrono::system_clock::time_point time, va::log::Level level,
                        std::string_view target, std::string_view message) {
  char stamp[kTimeTextSize];
  format_time(to_micros(time), stamp);
  std::string_view lvl = padded_level(level);
  std::string line;
  // The reserve matches the exact final length, so appending never reallocates.
  line.reserve(kTimeTextSize + 1 + lvl.size() + 1 + target.size() + 2 + message.size() + 1);
  line.append(stamp, kTimeTextSize);
  line += ' ';
  line += lvl;
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

std::size_t format_line_into(char* out, std::size_t capacity, std::int64_t micros, va::log::Level level,
                             std::string_view target, std::string_view message) {
  std::size_t pos = 0;
  auto put = [&](const char* data, std::size_t size) {
    // Keep one byte for the final line feed.
    std::size_t room = capacity - 1 - pos;
    if (size > room) size = room;
    std::memcpy(out + pos, data, size);
    pos += size;
  };
  // Below this capacity not even the stamp, level and separators fit, so nothing is written and 0
  // is returned. Otherwise the result is the byte count, without a terminating zero.
  if (capacity < kTimeTextSize + 16) return 0;
  char stamp[kTimeTextSize];
  format_time(micros, stamp);
  put(stamp, kTimeTextSize);
  put(" ", 1);
  std::string_view lvl = padded_level(level);
  put(lvl.data(), lvl.size());
  put(" ", 1);
  put(target.data(), target.size());
  put(": ", 2);
  put(message.data(), message.size());
  out[pos++] = '\n';
  return pos;
}

}  // namespace va::agent::logging
