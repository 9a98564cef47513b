#include "collector/src/kinds/http/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_http(SourceFactory& /*factory*/) {}

}  // namespace va
