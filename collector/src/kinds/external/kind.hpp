// The registration of the External kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row.
void register_external(SourceFactory& factory);

}  // namespace va
