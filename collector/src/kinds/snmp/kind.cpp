/*
 * Registers run_snmp as the Snmp source kind, wired to read SnmpArgs from items.
 */
#include "collector/src/kinds/snmp/kind.hpp"

#include "collector/src/kinds/snmp/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_snmp(SourceFactory& factory) {
  factory.set(SourceType::Snmp, wire_kind<SnmpArgs>(&run_snmp));
}

}  // namespace va
