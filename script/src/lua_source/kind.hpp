// The registration of the Lua kind.
#pragma once

namespace va {
class SourceFactory;
}

namespace va::script {

// Installs the kind's row.
void register_lua(SourceFactory& factory);

}  // namespace va::script
