// The registration of the IcmpPing and IcmpPingTime kinds.
#pragma once

namespace va {

class SourceFactory;

void register_icmp(SourceFactory& factory);

}  // namespace va
