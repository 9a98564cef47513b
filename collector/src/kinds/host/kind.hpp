// The registration of the Host kind.
#pragma once

namespace va {

class SourceFactory;

void register_host(SourceFactory& factory);

}  // namespace va
