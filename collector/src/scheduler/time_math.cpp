/*
 * Time arithmetic for the scheduler that clamps instead of failing: adding seconds to an instant,
 * measuring a run in milliseconds capped at u32, and printing a config tree for logs. Out-of-range
 * inputs give a bounded value rather than an error.
 */
#include "collector/src/scheduler/internal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace va::scheduler_detail {

DateTime add_seconds(const DateTime& t, uint64_t secs) {
  const int64_t base = t.unix_seconds();
  // limit is how far base can move before int64 overflows; a negative base is allowed the full
  // int64 maximum. For base 100 the limit is the maximum minus 100.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - std::max<int64_t>(base, 0));
  if (secs <= limit) {
    if (auto r = DateTime::from_unix(base + static_cast<int64_t>(secs),
                                     std::min<uint32_t>(t.nanos(), 999'999'999))) {
      return *r;
    }
  }
  // Far beyond any real schedule: the latest instant the type can hold.
  for (int64_t years = 250000; years > 0; years /= 2) {
    if (auto r = DateTime::from_unix(int64_t{years} * 31'556'952)) return *r;
  }
  return t;
}

uint32_t duration_ms(const DateTime& start, const DateTime& end) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const int64_t secs = end.unix_seconds() - start.unix_seconds();
  // Gaps outside -1 to 4,294,968 seconds (kMax/1000 + 1) return kMax before the multiply, so the
  // nanosecond product cannot overflow; -1 is let through because the nanos may still make the gap
  // positive.
  if (secs < -1 || secs > int64_t{kMax / 1000} + 1) return kMax;
  const int64_t ns = secs * 1'000'000'000 + (int64_t{end.nanos()} - int64_t{start.nanos()});
  // An end before the start also gives kMax; a run ending 1.5 s before it began reports kMax, not
  // zero.
  if (ns < 0 || ns / 1'000'000 > kMax) return kMax;
  return static_cast<uint32_t>(ns / 1'000'000);
}

std::string tree_debug(const ConfigTree& tree) {
  return fmt::format("[{}]", fmt::join(tree, ", "));
}

}  // namespace va::scheduler_detail
