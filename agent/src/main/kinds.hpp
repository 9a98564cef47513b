// The source kinds the agent runs: one table, filled once at start-up by the
// registration function of every module that implements kinds, then shared
// read-only by the scheduler and its handles.
#pragma once

#include "collector/src/source/source.hpp"

namespace va::agent {

// Calls every module's kind registration.
void register_kinds(SourceFactory& factory);

// A fresh table holding every kind the agent runs.
SourceFactoryPtr agent_kinds();

}  // namespace va::agent
