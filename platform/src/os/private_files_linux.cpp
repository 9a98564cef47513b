/*
 * Builds each prefix of the path in turn with mkdir, then stats the target; the target folder or
 * an open file is narrowed by clearing its group and other bits, returning the errno of the
 * failing call.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/src/os/private_files.hpp"

namespace va::platform {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Masking with 07700 keeps the owner and special bits, so for example 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) return last_error();
  return {};
}

std::error_code make_private(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) return last_error();
  return {};
}

}  // namespace va::platform
