// The registration of the Telnet kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row. Until its run exists the kind keeps no row and is
// refused with "not yet implemented".
void register_telnet(SourceFactory& factory);

}  // namespace va
