/*
 * Registers the External kind under SourceType::External, pairing ExternalArgs with run_external.
 */
#include "collector/src/kinds/external/kind.hpp"

#include "collector/src/kinds/external/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_external(SourceFactory& factory) {
  factory.set(SourceType::External, wire_kind<ExternalArgs>(&run_external));
}

}  // namespace va
