// The Calculated kind's run: the expression is parsed at each run (after its
// placeholders are expanded) and sent as an Expr event; the server evaluates
// it. The run does not wait, so it has no task.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/calculated/args.hpp"
#include "collector/src/source/source.hpp"

namespace va {

std::expected<void, SourceError> run_calculated(CalculatedArgs args, const VarScope& scope,
                                                MessageEmitter emitter);

}  // namespace va
