// RFC 3339 date-times as scripts give them to time.parse: the instant in
// whole seconds since the Unix epoch and the offset it was written with.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace va::script {

struct ParsedDateTime {
  int64_t unix_seconds = 0;    // the instant, fraction dropped toward the past
  int32_t offset_seconds = 0;  // east of UTC
};

// "YYYY-MM-DD", "T", "t" or a space, "hh:mm:ss", an optional fraction and the
// offset ("Z", "z", or +, - or U+2212 with "hh:mm"). Failures give one of
// "premature end of input", "trailing input", "input contains invalid
// characters" and "input is out of range".
std::expected<ParsedDateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace va::script
