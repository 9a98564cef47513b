#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>

#include "platform/src/files/files.hpp"
#include "platform/src/files/guarded_stream.hpp"

namespace va::platform {
namespace {

struct Cookie {
  int fd = -1;
  bool owns_fd = false;
  WriteGuard guard;
  std::FILE* stream = nullptr;  // the stream over the cookie, once made
};

// Set while flush_without_waiting runs on this thread: the guarded
// streams' writes then take only what their file takes at once.
thread_local bool t_no_wait = false;

ssize_t read_cookie(void* cookie, char* buf, std::size_t size) {
  return ::read(static_cast<Cookie*>(cookie)->fd, buf, size);
}

// The C library keeps the stream's position in the file beside the
// descriptor's, and a relative seek or a seek inside the buffer's read data
// computes from it. Its own file streams advance it by what each write
// wrote; a cookie's write is not counted there, so after a write that kept
// data read before it, a relative seek answered the position before the
// write and the next write overwrote it. The cookie counts what it wrote as
// the library's own write does (an unknown position stays unknown).
ssize_t advanced(const Cookie& c, std::size_t done) {
  if (c.stream != nullptr && c.stream->_offset >= 0) c.stream->_offset += static_cast<off64_t>(done);
  return static_cast<ssize_t>(done);
}

// The C library takes a count short of `size` as the write's failure (with
// errno) and never a negative one.
ssize_t write_cookie(void* cookie, const char* buf, std::size_t size) {
  const auto& c = *static_cast<Cookie*>(cookie);
  if (t_no_wait) return advanced(c, write_without_waiting(c.fd, std::string_view(buf, size)));
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(c.fd, buf + done, size - done);
    if (n < 0 && errno != EINTR) break;
    if (n == 0) {
      errno = EIO;  // no progress, and no reason given
      break;
    }
    if (n > 0) done += static_cast<std::size_t>(n);
    if (done == size) break;
    // A signal ended the wait (with part of the text written or none), or
    // the file took only part: the owner says whether to go on.
    if (c.guard.give_up != nullptr && c.guard.give_up(c.guard.context)) {
      errno = kWriteGivenUp;
      break;
    }
  }
  return advanced(c, done);
}

int seek_cookie(void* cookie, off64_t* offset, int whence) {
  const off64_t at = ::lseek64(static_cast<Cookie*>(cookie)->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int close_cookie(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  int status = 0;
  // The descriptor is gone after close whatever it says of a signal.
  if (c->owns_fd && ::close(c->fd) != 0 && errno != EINTR) status = -1;
  delete c;
  return status;
}

constexpr cookie_io_functions_t kFunctions{read_cookie, write_cookie, seek_cookie, close_cookie};

// The stream over the cookie, buffered by lines on a terminal as the C
// library's own streams are. On failure the cookie (and the descriptor it
// owns) goes.
std::FILE* stream_over(Cookie* c, const char* mode) {
  std::FILE* f = ::fopencookie(c, mode, kFunctions);
  if (f == nullptr) {
    const int error = errno;
    if (c->owns_fd) ::close(c->fd);
    delete c;
    errno = error;
    return nullptr;
  }
  c->stream = f;
  if (::isatty(c->fd) == 1) std::setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

}  // namespace

std::FILE* open_guarded_stream(const char* path, const char* mode, WriteGuard guard) {
  // The open as fopen reads its mode.
  int access = 0;
  int flags = O_CLOEXEC;
  bool append = false;
  switch (mode[0]) {
    case 'r': access = O_RDONLY; break;
    case 'w':
      access = O_WRONLY;
      flags |= O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = O_WRONLY;
      flags |= O_CREAT | O_APPEND;
      append = true;
      break;
    default: errno = EINVAL; return nullptr;
  }
  for (int i = 1; i < 7 && mode[i] != '\0' && mode[i] != ','; ++i) {
    if (mode[i] == '+') access = O_RDWR;
    if (mode[i] == 'x') flags |= O_EXCL;
  }
  const int fd = ::open(path, access | flags, 0666);
  if (fd < 0) return nullptr;
  // A file opened only to append tells its end as its position from the
  // start; a pipe has none.
  if (append && access == O_WRONLY && ::lseek64(fd, 0, SEEK_END) < 0 && errno != ESPIPE) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  const char* stream_mode = access == O_RDONLY   ? "r"
                            : access == O_WRONLY ? (append ? "a" : "w")
                            : append             ? "a+"
                                                 : "r+";
  auto* c = new (std::nothrow) Cookie{fd, true, guard};
  if (c == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return stream_over(c, stream_mode);
}

std::FILE* guarded_output_over(int fd, WriteGuard guard) {
  auto* c = new (std::nothrow) Cookie{fd, false, guard};
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return stream_over(c, "w");
}

void flush_without_waiting(std::FILE* stream) {
  t_no_wait = true;
  (void)std::fflush(stream);
  t_no_wait = false;
}

int close_without_waiting(std::FILE* stream) {
  flush_without_waiting(stream);
  return std::fclose(stream);
}

}  // namespace va::platform
