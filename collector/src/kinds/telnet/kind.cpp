/*
 * Registers the Telnet kind with the source factory, pairing its argument record with run_telnet.
 */
#include "collector/src/kinds/telnet/kind.hpp"

#include "collector/src/kinds/telnet/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_telnet(SourceFactory& factory) {
  factory.set(SourceType::Telnet, wire_kind<TelnetArgs>(&run_telnet));
}

}  // namespace va
