#include "agent/src/logging/rolling_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "agent/src/logging/line_format.hpp"
#include "core/src/console/console.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/private_files.hpp"

namespace va::agent::logging {
namespace {

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t next_midnight_after(std::int64_t seconds) {
  std::int64_t day = seconds / 86400;
  if (seconds % 86400 < 0) --day;
  return (day + 1) * 86400;
}

std::expected<platform::UniqueFd, std::error_code> open_append(const std::filesystem::path& path) {
  auto fd = platform::open_for_appending(path, platform::kPrivateFileMode);
  // A file from before may be readable by others: the log is the agent's alone.
  if (fd) (void)platform::make_private(fd->get());
  return fd;
}

}  // namespace

std::string RollingFileWriter::file_name(std::string_view prefix, std::chrono::system_clock::time_point now) {
  char date[kDateTextSize];
  format_date(seconds_of(now), date);
  std::string name(prefix);
  name += '.';
  name.append(date, kDateTextSize);
  return name;
}

std::expected<std::unique_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(
    std::filesystem::path folder, std::string prefix, std::chrono::system_clock::time_point now) {
  std::filesystem::path path = folder / file_name(prefix, now);
  auto fd = open_append(path);
  if (fd) {
    (void)platform::create_private_directories(folder);  // narrows a folder from before
  } else {
    if (auto ec = platform::create_private_directories(folder))
      // The cause alone ("Permission denied", "No such file or directory")
      // does not say where: the folder follows it.
      return std::unexpected("failed to create log directory: " + ec.message() + " (" + folder.string() +
                             ")");
    fd = open_append(path);
    if (!fd) return std::unexpected("failed to create initial log file: " + fd.error().message());
  }
  return std::unique_ptr<RollingFileWriter>(new RollingFileWriter(std::move(folder), std::move(prefix),
                                                                  fd->release(), std::move(path),
                                                                  next_midnight_after(seconds_of(now))));
}

RollingFileWriter::RollingFileWriter(std::filesystem::path folder, std::string prefix, int fd,
                                     std::filesystem::path path, std::int64_t next_rotation)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      fd_(fd),
      path_(std::move(path)),
      next_rotation_(next_rotation) {}

RollingFileWriter::~RollingFileWriter() {
  platform::UniqueFd(fd_.exchange(-1)).reset();
}

std::filesystem::path RollingFileWriter::current_path() const {
  std::shared_lock lock(mutex_);
  return path_;
}

void RollingFileWriter::rotate(std::chrono::system_clock::time_point now) {
  std::filesystem::path path = folder_ / file_name(prefix_, now);
  auto fd = open_append(path);
  if (!fd) {
    // Through the program's console writer: standard error may be a pipe
    // nobody reads, and this is whichever thread logs first after midnight.
    console::write_line(console::Stream::Err,
                        "Couldn't create writer for logs: " + fd.error().message() + "\n");
    return;
  }
  int old;
  {
    std::unique_lock lock(mutex_);
    old = fd_.exchange(fd->release(), std::memory_order_acq_rel);
    path_ = std::move(path);
  }
  platform::UniqueFd(old).reset();
}

bool RollingFileWriter::rotation_due(std::chrono::system_clock::time_point now) const {
  return seconds_of(now) >= next_rotation_.load(std::memory_order_acquire);
}

void RollingFileWriter::write(std::string_view lines, std::chrono::system_clock::time_point now) {
  std::int64_t at = seconds_of(now);
  std::int64_t next = next_rotation_.load(std::memory_order_acquire);
  if (at >= next &&
      next_rotation_.compare_exchange_strong(next, next_midnight_after(at), std::memory_order_acq_rel)) {
    rotate(now);
  }
  std::shared_lock lock(mutex_);
  int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  // Whole lines per write: with O_APPEND they land whole at the end of the
  // file even beside the crash path's own write. A failed write loses the
  // lines without a message.
  while (!lines.empty()) {
    const ssize_t n = ::write(fd, lines.data(), lines.size());
    if (n > 0) {
      lines.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace va::agent::logging
