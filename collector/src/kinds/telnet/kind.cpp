#include "collector/src/kinds/telnet/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_telnet(SourceFactory& /*factory*/) {}

}  // namespace va
