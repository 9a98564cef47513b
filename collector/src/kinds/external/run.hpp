// The External kind's run: the program named by the item, with its
// arguments, run to its end under "external.timeout"; its standard output
// followed by its standard error is the value.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/external/args.hpp"
#include "collector/src/source/source.hpp"

namespace va {

std::expected<void, SourceError> run_external(ExternalArgs args, const VarScope& scope,
                                              MessageEmitter emitter);

}  // namespace va
