#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/src/cache_file/cache_file.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/private_files.hpp"

namespace va::platform::cache_file {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // Read access only to look at the last byte; every write goes to the end.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, platform::kPrivateFileMode);
  if (fd >= 0) {
    (void)platform::make_private(fd);  // a file from before may be readable by others
    return AppendFile(UniqueFd(fd), true);
  }
  if (errno != EACCES) return std::unexpected(last_error());
  // A file we may write but not read still takes events.
  auto write_only = platform::open_for_appending(path, platform::kPrivateFileMode);
  if (!write_only) return std::unexpected(write_only.error());
  (void)platform::make_private(write_only->get());
  return AppendFile(std::move(*write_only), false);
}

std::error_code truncate(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, platform::kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  (void)platform::make_private(fd);
  return {};
}

std::expected<bool, std::error_code> AppendFile::ends_with_line_feed() const {
  if (!readable_) return true;  // cannot tell; assume the last record is whole
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
  if (st.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd_.get(), &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_error());
  return n == 1 && last == '\n';
}

std::error_code AppendFile::append(std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  std::error_code error;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_error();
      break;
    }
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = done;
  return error;
}

}  // namespace va::platform::cache_file
