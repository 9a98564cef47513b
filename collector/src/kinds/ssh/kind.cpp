#include "collector/src/kinds/ssh/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_ssh(SourceFactory& /*factory*/) {}

}  // namespace va
