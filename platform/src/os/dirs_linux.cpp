#include "platform/src/os/dirs.hpp"

#include <cstdlib>

namespace va::platform {

std::filesystem::path data_root() {
  // A relative XDG_CONFIG_HOME is invalid by definition and is skipped.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return std::filesystem::path(".");
}

std::filesystem::path agent_data_dir() {
  return data_root() / "varagent";
}

}  // namespace va::platform
