// The Host kind's run: the network-interface counters are read and kept, but
// the run reports nothing and ends at once.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/host/args.hpp"
#include "collector/src/source/source.hpp"

namespace va {

std::expected<void, SourceError> run_host(HostArgs args, const VarScope& scope, MessageEmitter emitter);

}  // namespace va
