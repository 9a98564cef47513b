/*
 * Looks an interface's index up by name through if_nametoindex.
 */
#include "platform/src/net/interface.hpp"

#include <net/if.h>

namespace va::platform {

uint32_t interface_index(const std::string& name) {
  return ::if_nametoindex(name.c_str());
}

}  // namespace va::platform
