#include "platform/src/os/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace va::platform {
namespace {

// The home folder of the running account from the password database; a
// service started by the service manager has no $HOME but still has one.
std::optional<std::filesystem::path> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
      return std::nullopt;
    return std::filesystem::path(entry.pw_dir);
  }
}

}  // namespace

std::filesystem::path data_root() {
  // A relative XDG_CONFIG_HOME is invalid by definition and is skipped.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  if (auto home = account_home()) return *home / ".config";
  return std::filesystem::path(".");
}

std::filesystem::path agent_data_dir() {
  return data_root() / "varagent";
}

}  // namespace va::platform
