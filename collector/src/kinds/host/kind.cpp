#include "collector/src/kinds/host/kind.hpp"

#include "collector/src/kinds/host/args.hpp"

namespace va {

void register_host(SourceFactory& factory) {
  factory.set(SourceType::Host, &HostArgs::from_args);
}

}  // namespace va
