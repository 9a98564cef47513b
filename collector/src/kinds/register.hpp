// The registration of every source kind this module runs.
#pragma once

#include "collector/src/source/source.hpp"

namespace va {

// Installs the rows of the collector's kinds; the agent's start-up calls it
// once, before the table is handed to the scheduler.
void register_collector_kinds(SourceFactory& factory);

}  // namespace va
