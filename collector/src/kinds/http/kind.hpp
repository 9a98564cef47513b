// The registration of the Http kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row: its reader, render and run.
void register_http(SourceFactory& factory);

}  // namespace va
