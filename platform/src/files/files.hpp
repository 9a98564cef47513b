// Files as the agent writes them: opened with the modes each caller needs,
// written whole, and replaced atomically. A replacement is written to a
// temporary file of a unique name in the same folder, flushed to the disk,
// renamed over the old file and the folder flushed after it, so that readers
// and a crash see the old file or the new one, never part of either, and two
// writers at once never share a temporary file. On any failure the temporary
// file is removed and the old file left as it was. Errors are the operating
// system's codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/src/files/unique_fd.hpp"

namespace va::platform {

// Writes all of `bytes`, going on after interruptions and short writes; a
// write that makes no progress is an I/O error.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
std::error_code write_all(int fd, std::string_view bytes);

// Writes as much of `text` to `fd` as it takes, waiting at most `wait` for
// room (none when zero), and gives the count of bytes written. For a
// descriptor the process shares with others (its standard output or error):
// its own mode is left alone, as O_NONBLOCK would land on the open file
// description shared with the terminal and the other writers. A pipe, a
// named pipe or a terminal is written through an open file description of
// its own, opened non-blocking; a pipe that cannot be opened so (another
// user's, or no /proc) by a non-blocking splice from a pipe of its own; a
// socket with a non-blocking send; anything else (a regular file, the null
// device) with a plain write, which does not wait on a reader. A terminal
// that cannot be opened so takes nothing. On a pipe a text of at most
// PIPE_BUF bytes is written whole or not at all, whatever else writes to it;
// a longer one may be cut, and the caller has the count.
//
// It allocates nothing and takes no lock, so a fatal signal's handler may
// call it; a write into a pipe whose reader has gone raises no SIGPIPE, and
// errno is as it was on every path. It opens a descriptor or two for the
// call (none for a file or a socket): the program's own lines go through
// its console writer instead (platform/src/console).
std::size_t write_without_waiting(int fd, std::string_view text, std::chrono::milliseconds wait = {});

// Opens for reading.
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);
// Opens for appending, created with `mode` (less the umask) when missing.
std::expected<UniqueFd, std::error_code> open_for_appending(const std::filesystem::path& path, unsigned mode);
// Creates or truncates a file for writing and gives it exactly `mode`,
// whatever the umask. A symbolic link at that name is refused, not followed.
std::expected<UniqueFd, std::error_code> create_for_writing(const std::filesystem::path& path, unsigned mode);

// The whole regular file, or errc::file_too_large when it holds more than
// `limit` bytes. Anything else is refused without waiting on it:
// errc::is_a_directory for a folder, errc::not_supported for the rest (a
// FIFO, a device, a socket), whose reads could block for good.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit);

// The same for a file that may be larger than the caller reads: its first
// `limit` bytes, `cut` set when there was more.
std::expected<std::string, std::error_code> read_file_start(const std::filesystem::path& path,
                                                            std::size_t limit, bool& cut);

// The permission bits (07777) of the file at `path`, nothing when there is no
// such file.
std::expected<std::optional<unsigned>, std::error_code> file_mode(const std::filesystem::path& path);

// What tells one version of a file from the next: its device and inode, size,
// and modification and change times. A file rewritten in place or replaced by
// a rename gets another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`, nothing when there is none (or it cannot
// be looked at).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Replaces `path` with what `fill` writes to the descriptor of the temporary
// file, which is given exactly `mode`. `renamed` (when given) tells whether
// the new file took the old one's place, even when the error is reported
// afterwards. A failed flush of the folder after the rename is not reported:
// the file is complete either way.
std::error_code replace_file(const std::filesystem::path& path, unsigned mode,
                             const std::function<std::error_code(int fd)>& fill, bool* renamed = nullptr);
// The same with the given contents.
std::error_code replace_file(const std::filesystem::path& path, unsigned mode, std::string_view contents);

// Replaces `to` with a copy of the regular file `from`, its permission bits
// included; errc::is_a_directory when `from` is not a regular file.
std::error_code copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                     bool* renamed = nullptr);

// Flushes what the process wrote to its standard output and error, at its
// end, waiting at most `bound` once the flush has begun: a thread left
// running may hold either stream for good (blocked in a write to a pipe
// nobody drains, or in a read), so a stream held by another thread is left
// unflushed, and a flush that blocks in its write is given up at the bound.
// Gives whether both streams were flushed. Other streams (files a script
// opened) are not touched.
bool flush_standard_streams(std::chrono::milliseconds bound);

// Ends the process with `status`, the one way a program's run ends: the
// standard streams flushed as flush_standard_streams does within
// `flush_bound`, then the end at once. Neither the C library's flush of every
// stream (which waits for each stream's lock and for each write without
// bound, for good on a pipe nobody drains) nor the static destructors (which
// a thread still running may yet reach) run: what must reach a file before
// the end is written as it is made, or flushed by its owner before this.
[[noreturn]] void end_process(int status, std::chrono::milliseconds flush_bound);

}  // namespace va::platform
