// The registration of the Ssh kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row. Until its run exists the kind keeps no row and is
// refused with "not yet implemented".
void register_ssh(SourceFactory& factory);

}  // namespace va
