// The registration of the Telnet kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row.
void register_telnet(SourceFactory& factory);

}  // namespace va
