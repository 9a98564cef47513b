/*
 * Implements the file helpers on POSIX calls. Opens go through open_retrying, which adds
 * close-on-exec and retries interrupted calls, and writes go through write_all, which loops until
 * every byte is taken. read_file and read_file_start share read_regular_file, which checks the
 * file's kind on the open descriptor before reading. replace_file builds the new file under a
 * temporary name beside the target and renames it over the old one, and copy_file_atomically feeds
 * it from a source descriptor. end_process flushes the standard streams through
 * flush_standard_streams' detached thread, then ends the process at once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/src/files/files.hpp"
#include "platform/src/files/unique_fd.hpp"

namespace va::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Retries while open fails with EINTR, an interrupting signal; O_CLOEXEC is added to every
// caller's flags so that a program started by exec inherits none of these descriptors.
std::expected<UniqueFd, std::error_code> open_retrying(const std::filesystem::path& path, int flags,
                                                       unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::error_code copy_contents(int from, int to) {
  // A 1 MiB buffer (1 << 20) on the heap, reused for each read; a read of 0 bytes ends the copy,
  // and each chunk is written whole before the next read.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    if (auto ec = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return ec;
  }
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  // The old descriptor is not closed when it equals the new one, so reset(get()) keeps it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  // The descriptor is taken out first, so the object holds -1 afterwards even when close fails,
  // and a second close does nothing.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return last_error();
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // A short write drops what was taken and writes the rest: 10 of 16 bytes taken leaves 6 for
    // the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
  return open_retrying(path, O_RDONLY);
}

std::expected<UniqueFd, std::error_code> open_for_appending(const std::filesystem::path& path,
                                                            unsigned mode) {
  return open_retrying(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

std::expected<UniqueFd, std::error_code> create_for_writing(const std::filesystem::path& path,
                                                            unsigned mode) {
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return fd;
  // The open's mode is cut by the umask and ignored for a file that already exists, hence the
  // fchmod; should it fail, the file has already been created or truncated.
  if (::fchmod(fd->get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return fd;
}

namespace {

// The regular file's first bytes: all of them, or `limit` with `cut` set
// when it holds more (`cut` null: errc::file_too_large then).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit, bool* cut) {
  // Opening a FIFO for reading waits for a writer unless non-blocking; the
  // kind is then known before anything is read.
  auto fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The check follows each 4096-byte read, so a file of exactly limit bytes comes back whole;
    // with limit 5000 and a 9000-byte file, the second read brings 8192 bytes, trimmed to 5000.
    if (text.size() > limit) {
      if (!cut) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      text.resize(limit);
      *cut = true;
      return text;
    }
  }
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  return read_regular_file(path, limit, nullptr);
}

std::expected<std::string, std::error_code> read_file_start(const std::filesystem::path& path,
                                                            std::size_t limit, bool& cut) {
  // Cleared first so that a value left from before never survives a whole read or an error.
  cut = false;
  return read_regular_file(path, limit, &cut);
}

std::expected<std::optional<unsigned>, std::error_code> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // Only the bits under 07777 are kept: st_mode 0100644 for a regular file gives 0644.
  if (::stat(path.c_str(), &st) == 0) return std::optional<unsigned>(st.st_mode & 07777);
  if (errno == ENOENT) return std::optional<unsigned>();
  return std::unexpected(last_error());
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  // Each time is seconds times 10^9 plus nanoseconds: 2 s and 500 ns give 2000000500.
  return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

std::error_code replace_file(const std::filesystem::path& path, unsigned mode,
                             const std::function<std::error_code(int fd)>& fill, bool* renamed) {
  if (renamed) *renamed = false;
  auto folder = path.parent_path();
  // A bare file name has an empty parent, so the current folder takes the temporary file and the
  // folder flush.
  if (folder.empty()) folder = ".";
  // mkostemp makes the name unique, so writers at once never meet.
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the X's of temp in place, so temp then holds the name that discard unlinks
  // and rename moves.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return last_error();
  // Closes and unlinks ignoring both results, so the caller gets the first error, not a cleanup
  // failure.
  auto discard = [&](std::error_code ec) {
    (void)fd.close();
    ::unlink(temp.c_str());
    return ec;
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return discard(last_error());
  if (auto ec = fill(fd.get())) return discard(ec);
  if (::fsync(fd.get()) != 0) return discard(last_error());
  // close can report a write error held back until then, so it is checked before the rename.
  if (auto ec = fd.close()) return discard(ec);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(last_error());
  if (renamed) *renamed = true;
  // The rename itself must reach the disk before the old file is relied upon
  // to be gone; the new file is complete either way.
  if (auto dir = open_retrying(folder, O_RDONLY | O_DIRECTORY)) (void)::fsync(dir->get());
  return {};
}

std::error_code replace_file(const std::filesystem::path& path, unsigned mode, std::string_view contents) {
  return replace_file(path, mode, [contents](int fd) { return write_all(fd, contents); });
}

std::error_code copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                     bool* renamed) {
  if (renamed) *renamed = false;
  auto in = open_for_reading(from);
  if (!in) return in.error();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  // The source's permission bits reach the copy through the mode replace_file gives the temporary
  // file.
  return replace_file(
      to, st.st_mode & 07777, [&](int out) { return copy_contents(in->get(), out); }, renamed);
}

bool flush_standard_streams(std::chrono::milliseconds bound) {
  struct Flush {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    bool flushed = false;
  };
  // Shared with the detached thread, which holds its own copy of the pointer: returning at the
  // bound while the thread is still blocked in fflush leaves it nothing freed.
  auto flush = std::make_shared<Flush>();
  try {
    // On a thread of its own, which the process may end inside its write.
    std::thread([flush] {
      {
        std::lock_guard lock(flush->mutex);
        flush->started = true;
        flush->changed.notify_all();
      }
      bool flushed = true;
      for (std::FILE* stream : {stdout, stderr}) {
        // The lock is never waited for: its holder may never let it go.
        if (::ftrylockfile(stream) != 0) {
          flushed = false;
          continue;
        }
        if (std::fflush(stream) != 0) flushed = false;
        ::funlockfile(stream);
      }
      std::lock_guard lock(flush->mutex);
      flush->done = true;
      flush->flushed = flushed;
      flush->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started; nothing is flushed then.
    return false;
  }
  std::unique_lock lock(flush->mutex);
  // The bound is for a write that does not end, not for the thread's start,
  // which a machine whose every core is busy may put off: the thread always
  // starts, and what waits in the buffers is then not lost to it.
  flush->changed.wait(lock, [&] { return flush->started; });
  // A timeout gives false even if the thread finishes later; otherwise the result is whether both
  // streams were locked and flushed.
  return flush->changed.wait_for(lock, bound, [&] { return flush->done; }) && flush->flushed;
}

void end_process(int status, std::chrono::milliseconds flush_bound) {
  (void)flush_standard_streams(flush_bound);
  // The flush's result is not looked at: the exit status is the same either way.
  std::_Exit(status);
}

}  // namespace va::platform
