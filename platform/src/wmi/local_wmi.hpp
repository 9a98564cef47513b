// Queries against the management service of the machine the agent runs on.
// Only some systems have one; elsewhere every query fails with
// "not supported on this platform".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/value/value.hpp"

namespace va::platform {

// Runs `query` in `name_space` (the system's default when none is given) and
// gives one Object per result row. Blocks: callers run it off their loop.
std::expected<std::vector<Value>, std::string> local_wmi_query(const std::string& query,
                                                               const std::optional<std::string>& name_space);

}  // namespace va::platform
