/*
 * Registers both service kinds with the same argument record. They differ only in their run:
 * TcpService reports up or down, and TcpServicePerf reports the elapsed time.
 */
#include "collector/src/kinds/tcp_service/kind.hpp"

#include "collector/src/kinds/tcp_service/run.hpp"
#include "collector/src/source/source.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_tcp_service(SourceFactory& factory) {
  factory.set(SourceType::TcpService, wire_kind<TcpServiceArgs>(&run_tcp_service));
  factory.set(SourceType::TcpServicePerf, wire_kind<TcpServiceArgs>(&run_tcp_service_perf));
}

}  // namespace va
