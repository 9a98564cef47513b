// The registration of the Snmp kind.
#pragma once

namespace va {

class SourceFactory;

void register_snmp(SourceFactory& factory);

}  // namespace va
