// The few file operations the event cache needs, with the operating
// system's error codes. One implementation per platform.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace va::platform::cache_file {

// A file opened for appending (created when missing). Closed on destruction.
class AppendFile {
 public:
  static std::expected<AppendFile, std::error_code> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept : fd_(other.fd_), readable_(other.readable_) { other.fd_ = -1; }
  AppendFile& operator=(AppendFile&&) = delete;
  ~AppendFile();

  // Whether the file's last byte is a line feed; true for an empty file, and
  // for a file this process may not read.
  std::expected<bool, std::error_code> ends_with_line_feed() const;
  // Appends all of `bytes` at the end of the file.
  std::error_code append(std::string_view bytes);

 private:
  AppendFile(int fd, bool readable) : fd_(fd), readable_(readable) {}
  int fd_;
  bool readable_;
};

// Empties the file, creating it when missing; the file is left private.
std::error_code truncate(const std::filesystem::path& path);

}  // namespace va::platform::cache_file
