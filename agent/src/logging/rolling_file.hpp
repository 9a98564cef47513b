// A log file that rolls over at UTC midnight. The file for a day is
// "<prefix>.<yyyy-mm-dd>" in the logs folder, opened for appending and
// created when missing. The log's own thread writes it (see FileSink), a run
// of whole lines at a time; the crash path reads the descriptor without a
// lock. Threads share the open file under a reader-writer lock and only
// switching files takes it exclusively. The next rotation time is an atomic
// value moved on by compare-and-swap, so exactly one thread rotates.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace va::agent::logging {

class RollingFileWriter {
 public:
  // Opens the file for the UTC date of `now`. When that fails the folder is
  // created (with its parents) and the file opened once more. The error text
  // begins with "failed to create log directory" (the cause, then the
  // folder in parentheses) or "failed to create initial log file".
  static std::expected<std::unique_ptr<RollingFileWriter>, std::string> open(
      std::filesystem::path folder, std::string prefix, std::chrono::system_clock::time_point now);

  ~RollingFileWriter();
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Writes formatted lines, the first made at `now`, first switching to the
  // file of the new day when `now` is at or after the next UTC midnight. A
  // failed switch is reported on standard error (console::write_line, which
  // never waits on a reader) and the old file kept until the next midnight;
  // a failed write is dropped silently. The text goes in one write unless
  // the file takes only part of it, when the rest follows.
  void write(std::string_view lines, std::chrono::system_clock::time_point now);

  // Whether a line made at `now` would switch files: a caller that writes
  // several lines at once ends its run of lines before such a one.
  bool rotation_due(std::chrono::system_clock::time_point now) const;

  // The file name for the UTC date of `now`: prefix + "." + yyyy-mm-dd.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point now);

  std::filesystem::path current_path() const;
  // The descriptor currently written to, for the crash path, which may not
  // take locks. -1 when none.
  int current_fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  RollingFileWriter(std::filesystem::path folder, std::string prefix, int fd, std::filesystem::path path,
                    std::int64_t next_rotation);
  void rotate(std::chrono::system_clock::time_point now);

  const std::filesystem::path folder_;
  const std::string prefix_;
  mutable std::shared_mutex mutex_;
  std::atomic<int> fd_;
  std::filesystem::path path_;
  // Seconds since the epoch of the next UTC midnight after the open file's day.
  std::atomic<std::int64_t> next_rotation_;
};

}  // namespace va::agent::logging
