#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "platform/src/files/files.hpp"
#include "platform/src/files/guarded_stream.hpp"

namespace va::platform {
namespace {

// The position a stream of the C library's own keeps beside its
// descriptor's, as the cookie sees it. The library forgets its count before
// every seek of a cookie's stream and asks the cookie instead, where its own
// streams answer a relative seek and a tell from their count: the cookie
// keeps that count for it. It matters where the descriptor keeps no
// position of its own: a character device such as the zero or null device
// answers every seek with 0, however much was read.
struct Position {
  bool known = false;  // unknown until the first seek, as the library's
  off64_t at = 0;
  // The span of the last read, while nothing else came after it: the data
  // the library's own stream would still hold in its buffer, where a seek
  // back moves its pointer and asks the descriptor nothing.
  off64_t read_from = 0;
  off64_t read_to = 0;
  // The last seek went back into that data: the library's own stream still
  // holds it, and before a write it moves the descriptor back by what was
  // not read, asking the descriptor where that is.
  bool in_read_data = false;
};

struct Cookie {
  int fd = -1;
  bool owns_fd = false;
  WriteGuard guard;
  bool append = false;
  bool readable = false;
  std::FILE* stream = nullptr;  // the stream over the cookie, once made
  Position position;
  // Whether a read ever delivered bytes: a descriptor that keeps no
  // position and delivers (the zero device) has its position counted, one
  // that delivers nothing (the null device) is taken at its word.
  bool delivers = false;
  // The stream's buffer, of the size the library gives its own streams.
  char buffer[BUFSIZ];
};

// Set while flush_without_waiting runs on this thread: the guarded
// streams' writes then take only what their file takes at once.
thread_local bool t_no_wait = false;

ssize_t read_cookie(void* cookie, char* buf, std::size_t size) {
  auto& c = *static_cast<Cookie*>(cookie);
  const ssize_t n = ::read(c.fd, buf, size);
  Position& p = c.position;
  if (n == 0) {
    // As the library's own stream: at the end the count is dropped (another
    // handle of the file may move on from there).
    p.known = false;
  } else if (n > 0) {
    c.delivers = true;
    p.in_read_data = false;
    if (p.known) {
      p.read_from = p.at;
      p.at += n;
      p.read_to = p.at;
    }
  }
  return n;
}

// The C library keeps the stream's position in the file beside the
// descriptor's, and a relative seek or a seek inside the buffer's read data
// computes from it. Its own file streams advance it by what each write
// wrote; a cookie's write is not counted there, so after a write that kept
// data read before it, a relative seek answered the position before the
// write and the next write overwrote it. The cookie counts what it wrote as
// the library's own write does (an unknown position stays unknown).
// A write in append mode goes to the end, wherever the count was.
ssize_t advanced(Cookie& c, std::size_t done) {
  if (c.stream != nullptr && c.stream->_offset >= 0) c.stream->_offset += static_cast<off64_t>(done);
  Position& p = c.position;
  p.read_from = p.read_to = 0;
  p.in_read_data = false;
  if (c.append) {
    p.known = false;
  } else if (p.known) {
    p.at += static_cast<off64_t>(done);
  }
  return static_cast<ssize_t>(done);
}

// The C library takes a count short of `size` as the write's failure (with
// errno) and never a negative one.
ssize_t write_cookie(void* cookie, const char* buf, std::size_t size) {
  auto& c = *static_cast<Cookie*>(cookie);
  if (Position& p = c.position; p.in_read_data && p.known && !c.append) {
    const off64_t at = ::lseek64(c.fd, 0, SEEK_CUR);
    if (at >= 0) p.at = at;
  }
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

// Whether the descriptor, which keeps no position, delivers bytes: the
// library's own stream reads there after such a seek, and counts what it
// got. One byte is read to learn it, where no read has told yet.
bool delivers(Cookie& c) {
  if (!c.delivers && c.readable) {
    char byte = 0;
    c.delivers = ::read(c.fd, &byte, 1) == 1;
  }
  return c.delivers;
}

// The descriptor's answer to a seek to `to` from the start, counted; where
// the descriptor keeps no position but delivers bytes, `to` itself, as the
// library's own stream reads its way there from the start of its buffer's
// block (an unbuffered one reads nothing and takes the descriptor's word).
int seek_to(Cookie& c, off64_t to, off64_t* offset) {
  off64_t at = ::lseek64(c.fd, to, SEEK_SET);
  if (at < 0) return -1;
  if (at != to && __fbufsize(c.stream) > 1 && delivers(c)) at = to;
  c.position = {true, at};
  *offset = at;
  return 0;
}

// Whether the library is writing out the buffer of a stream that holds
// data read before the text: it first moves the descriptor back by what
// was not read, asking the descriptor itself in its own streams too.
bool writing_out(const Cookie& c) {
  return c.stream->_IO_write_ptr > c.stream->_IO_write_base;
}

// Seeks as the library's own streams do, which the library does not do for
// a cookie's: the end of a regular file is taken from its size (files of
// /proc have no end a seek can reach), and a relative seek, once the
// position is known, is counted from it rather than asked of the
// descriptor (before the start it fails). A seek back into the data the
// last read delivered answers the position sought, as the library's own
// stream moves inside its buffer; elsewhere the descriptor is asked (see
// seek_to).
int seek_cookie(void* cookie, off64_t* offset, int whence) {
  auto& c = *static_cast<Cookie*>(cookie);
  Position& p = c.position;
  if (whence == SEEK_END) {
    struct stat64 st {};
    if (::fstat64(c.fd, &st) == 0 && S_ISREG(st.st_mode)) return seek_to(c, st.st_size + *offset, offset);
  }
  if (whence == SEEK_SET) return seek_to(c, *offset, offset);
  if (whence != SEEK_CUR || !p.known || (*offset != 0 && writing_out(c))) {
    const off64_t at = ::lseek64(c.fd, *offset, whence);
    if (at < 0) return -1;
    c.position = {true, at};
    *offset = at;
    return 0;
  }
  const off64_t to = p.at + *offset;
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  if (*offset == 0 && c.delivers && __fbufsize(c.stream) > 1) {  // a tell: the count
    *offset = to;
    return 0;
  }
  if (to >= p.read_from && to < p.read_to && __fbufsize(c.stream) > 1) {
    // The descriptor goes with the count where it keeps a position.
    (void)::lseek64(c.fd, to, SEEK_SET);
    p.at = to;
    p.in_read_data = true;
    *offset = to;
    return 0;
  }
  return seek_to(c, to, offset);
}

// The cookies of the streams, for forget_position.
std::mutex g_cookies_mutex;
std::unordered_map<const std::FILE*, Cookie*> g_cookies;

int close_cookie(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  {
    const std::lock_guard lock(g_cookies_mutex);
    g_cookies.erase(c->stream);
  }
  int status = 0;
  // The descriptor is gone after close whatever it says of a signal.
  if (c->owns_fd && ::close(c->fd) != 0 && errno != EINTR) status = -1;
  delete c;
  return status;
}

constexpr cookie_io_functions_t kFunctions{read_cookie, write_cookie, seek_cookie, close_cookie};

// The stream over the cookie, buffered by lines on a terminal as the C
// library's own streams are, with a buffer of `size` bytes (at most
// BUFSIZ). On failure the cookie (and the descriptor it owns) goes.
std::FILE* stream_over(Cookie* c, const char* mode, std::size_t size) {
  std::FILE* f = ::fopencookie(c, mode, kFunctions);
  if (f == nullptr) {
    const int error = errno;
    if (c->owns_fd) ::close(c->fd);
    delete c;
    errno = error;
    return nullptr;
  }
  c->stream = f;
  try {
    const std::lock_guard lock(g_cookies_mutex);
    g_cookies.emplace(f, c);
  } catch (const std::bad_alloc&) {
    std::fclose(f);  // the cookie and its descriptor go with it
    errno = ENOMEM;
    return nullptr;
  }
  std::setvbuf(f, c->buffer, ::isatty(c->fd) == 1 ? _IOLBF : _IOFBF, size);
  return f;
}

// The size of buffer the library gives its own stream over `fd`: the
// file's block size, up to BUFSIZ. Seeks depend on it where the descriptor
// keeps no position (see seek_cookie).
std::size_t own_buffer_size(int fd) {
  struct stat64 st {};
  if (::fstat64(fd, &st) == 0 && st.st_blksize > 0 && st.st_blksize < BUFSIZ) {
    return static_cast<std::size_t>(st.st_blksize);
  }
  return BUFSIZ;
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
  auto* c = new (std::nothrow) Cookie{fd, true, guard, append, access != O_WRONLY};
  if (c == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return stream_over(c, stream_mode, own_buffer_size(fd));
}

std::FILE* guarded_output_over(int fd, WriteGuard guard) {
  auto* c = new (std::nothrow) Cookie{fd, false, guard};
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return stream_over(c, "w", BUFSIZ);
}

void forget_position(std::FILE* stream) {
  const std::lock_guard lock(g_cookies_mutex);
  if (const auto it = g_cookies.find(stream); it != g_cookies.end()) it->second->position.known = false;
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
