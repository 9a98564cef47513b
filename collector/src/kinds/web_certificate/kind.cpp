#include "collector/src/kinds/web_certificate/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_web_certificate(SourceFactory& /*factory*/) {}

}  // namespace va
