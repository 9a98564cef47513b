/*
 * Registers the Host kind under SourceType::Host, pairing HostArgs with run_host.
 */
#include "collector/src/kinds/host/kind.hpp"

#include "collector/src/kinds/host/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_host(SourceFactory& factory) {
  factory.set(SourceType::Host, wire_kind<HostArgs>(&run_host));
}

}  // namespace va
