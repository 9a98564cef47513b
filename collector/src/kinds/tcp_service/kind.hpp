// The registration of the TcpService and TcpServicePerf kinds.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row: its reader, render and run.
void register_tcp_service(SourceFactory& factory);

}  // namespace va
