#include "collector/src/kinds/calculated/kind.hpp"

#include "collector/src/kinds/calculated/args.hpp"

namespace va {

void register_calculated(SourceFactory& factory) {
  factory.set(SourceType::Calculated, &CalculatedArgs::from_args);
}

}  // namespace va
