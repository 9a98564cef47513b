// The registration of the Calculated kind.
#pragma once

namespace va {

class SourceFactory;

void register_calculated(SourceFactory& factory);

}  // namespace va
