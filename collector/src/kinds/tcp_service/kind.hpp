// The registration of the TcpService and TcpServicePerf kinds.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row. Until its run exists the kind keeps no row and is
// refused with "not yet implemented".
void register_tcp_service(SourceFactory& factory);

}  // namespace va
