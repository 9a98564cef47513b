/*
 * Registers both ICMP kinds, IcmpPing with run_icmp_ping and IcmpPingTime with run_icmp_ping_time,
 * each under its own SourceType.
 */
#include "collector/src/kinds/icmp/kind.hpp"

#include "collector/src/kinds/icmp/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_icmp(SourceFactory& factory) {
  factory.set(SourceType::IcmpPing, wire_kind<IcmpPing>(&run_icmp_ping));
  factory.set(SourceType::IcmpPingTime, wire_kind<IcmpPingTime>(&run_icmp_ping_time));
}

}  // namespace va
