/*
 * Fills one SourceFactory with the collector's eleven source kinds by calling each kind's own
 * registration function in turn, passing the same factory to every call. Each call is made once,
 * so every kind gets exactly one registration from this function.
 */
#include "collector/src/kinds/register.hpp"

#include "collector/src/kinds/agent_ping/kind.hpp"
#include "collector/src/kinds/calculated/kind.hpp"
#include "collector/src/kinds/external/kind.hpp"
#include "collector/src/kinds/host/kind.hpp"
#include "collector/src/kinds/http/kind.hpp"
#include "collector/src/kinds/icmp/kind.hpp"
#include "collector/src/kinds/snmp/kind.hpp"
#include "collector/src/kinds/ssh/kind.hpp"
#include "collector/src/kinds/tcp_service/kind.hpp"
#include "collector/src/kinds/telnet/kind.hpp"
#include "collector/src/kinds/web_certificate/kind.hpp"

namespace va {

void register_collector_kinds(SourceFactory& factory) {
  register_agent_ping(factory);
  register_calculated(factory);
  register_host(factory);
  register_external(factory);
  register_http(factory);
  register_icmp(factory);
  register_snmp(factory);
  register_ssh(factory);
  register_tcp_service(factory);
  register_telnet(factory);
  register_web_certificate(factory);
}

}  // namespace va
