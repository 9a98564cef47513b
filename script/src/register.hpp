// The registration of every source kind this module runs.
#pragma once

#include "collector/src/source/source.hpp"

namespace va {

// Installs the rows of the script kinds; the agent's start-up calls it once,
// before the table is handed to the scheduler.
void register_script_kinds(SourceFactory& factory);

}  // namespace va
