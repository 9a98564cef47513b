#include "collector/src/kinds/tcp_service/kind.hpp"

#include "collector/src/source/source.hpp"

namespace va {

void register_tcp_service(SourceFactory& /*factory*/) {}

}  // namespace va
