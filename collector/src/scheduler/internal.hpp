// What the scheduler's files share: the log target and the saturating time
// arithmetic of next runs and run durations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace va::scheduler_detail
