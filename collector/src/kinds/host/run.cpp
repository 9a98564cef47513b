/*
 * Host runs release their emitter at once, emitting nothing and spawning nothing.
 */
#include "collector/src/kinds/host/run.hpp"

namespace va {

std::expected<void, SourceError> run_host(HostArgs, const VarScope&, MessageEmitter emitter) {
  emitter.release();
  return {};
}

}  // namespace va
