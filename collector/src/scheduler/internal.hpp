// What the scheduler's files share: the log target, the saturating time
// arithmetic of next runs and run durations, and the taking of a pool slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/src/scheduler/commands.hpp"
#include "core/src/value/datetime.hpp"

namespace va::scheduler_detail {

inline constexpr std::string_view kTarget = "scheduler";

// `t` plus `secs` seconds; saturates at the latest representable instant.
DateTime add_seconds(const DateTime& t, uint64_t secs);

// Whole milliseconds from `start` to `end`, truncated, saturating; a negative
// span (clock set back) also saturates.
uint32_t duration_ms(const DateTime& start, const DateTime& end);

// The config tree as "[1, 2]" for trace records.
std::string tree_debug(const ConfigTree& tree);

// A place in a pool of slots (the entries, the sources): a freed one when
// there is one, else a new default one at the end.
template <typename T>
uint32_t take_from_pool(std::vector<T>& pool, std::vector<uint32_t>& free) {
  if (free.empty()) {
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
  }
  const uint32_t at = free.back();
  free.pop_back();
  return at;
}

}  // namespace va::scheduler_detail
