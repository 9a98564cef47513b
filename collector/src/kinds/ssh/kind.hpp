// The registration of the Ssh kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row.
void register_ssh(SourceFactory& factory);

}  // namespace va
