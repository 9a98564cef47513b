/*
 * Builds the agent's table of source kinds: a new shared factory filled by the collector's
 * registrations first, then the script module's.
 */
#include "agent/src/main/kinds.hpp"

#include <memory>

#include "collector/src/kinds/register.hpp"
#include "script/src/register.hpp"

namespace va::agent {

void register_kinds(SourceFactory& factory) {
  register_collector_kinds(factory);
  register_script_kinds(factory);
}

SourceFactoryPtr agent_kinds() {
  // Each call builds a new table; nothing is cached between calls.
  auto factory = std::make_shared<SourceFactory>();
  register_kinds(*factory);
  return factory;
}

}  // namespace va::agent
