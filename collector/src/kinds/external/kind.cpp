#include "collector/src/kinds/external/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_external(SourceFactory& /*factory*/) {}

}  // namespace va
