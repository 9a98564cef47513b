#include "agent/src/server_address/server_address.hpp"

#include <cstdlib>

#ifndef VA_RELAY_URL
#error "VA_RELAY_URL must be defined by the build"
#endif

namespace va::agent {

std::string relay_url_text() {
  if (const char* env = std::getenv("VARAGENT_RELAY_URL"); env && *env) return env;
  return VA_RELAY_URL;
}

}  // namespace va::agent
