// Network interfaces by name.
#pragma once

#include <cstdint>
#include <string>

namespace va::platform {

// The index of the interface named `name` ("lo", "eth0"), or 0 when there is
// none.
uint32_t interface_index(const std::string& name);

}  // namespace va::platform
