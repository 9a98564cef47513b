/*
 * Registers the Calculated kind under SourceType::Calculated, pairing CalculatedArgs with
 * run_calculated.
 */
#include "collector/src/kinds/calculated/kind.hpp"

#include "collector/src/kinds/calculated/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_calculated(SourceFactory& factory) {
  factory.set(SourceType::Calculated, wire_kind<CalculatedArgs>(&run_calculated));
}

}  // namespace va
