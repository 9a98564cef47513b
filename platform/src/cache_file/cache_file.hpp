// The few file operations the event cache needs, with the operating
// system's error codes. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/src/files/unique_fd.hpp"

namespace va::platform::cache_file {

// A file opened for appending (created when missing). Closed on destruction.
class AppendFile {
 public:
  static std::expected<AppendFile, std::error_code> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept = default;
  AppendFile& operator=(AppendFile&&) = delete;

  // Whether the file's last byte is a line feed; true for an empty file, and
  // for a file this process may not read.
  std::expected<bool, std::error_code> ends_with_line_feed() const;
  // Appends all of `bytes` at the end of the file. When it fails, `written`
  // (if given) tells how many of them reached the file before (a full disk
  // takes part of a write).
  std::error_code append(std::string_view bytes, std::size_t* written = nullptr);

 private:
  AppendFile(UniqueFd fd, bool readable) : fd_(std::move(fd)), readable_(readable) {}
  UniqueFd fd_;
  bool readable_;
};

// Empties the file, creating it when missing; the file is left private.
std::error_code truncate(const std::filesystem::path& path);

}  // namespace va::platform::cache_file
