// The text of one log line: UTC time with microseconds, the level padded to
// five characters, the target and the message. No colour or other terminal
// codes, no thread or source location.
//   2026-03-01T08:15:42.123456Z  INFO agent: Test log output
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/log/log.hpp"

namespace va::agent::logging {

// Length of "2026-03-01T08:15:42.123456Z".
inline constexpr std::size_t kTimeTextSize = 27;
// Length of "2026-03-01".
inline constexpr std::size_t kDateTextSize = 10;

// Writes the UTC time of `micros` (since the Unix epoch) into `out`.
// Async-signal-safe: no allocation, no locale, no time-zone database.
void format_time(std::int64_t micros, char (&out)[kTimeTextSize]);
void format_date(std::int64_t seconds, char (&out)[kDateTextSize]);

// " INFO", " WARN", "ERROR", "DEBUG", "TRACE".
std::string_view padded_level(va::log::Level level);

std::int64_t to_micros(std::chrono::system_clock::time_point time);

// One complete line, ending in a line feed.
std::string format_line(std::chrono::system_clock::time_point time, va::log::Level level,
                        std::string_view target, std::string_view message);

// The same into a fixed buffer, cutting the message short when it does not
// fit; returns the line's length. Async-signal-safe.
std::size_t format_line_into(char* out, std::size_t capacity, std::int64_t micros, va::log::Level level,
                             std::string_view target, std::string_view message);

}  // namespace va::agent::logging
