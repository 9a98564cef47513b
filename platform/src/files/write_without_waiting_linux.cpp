#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/src/files/files.hpp"

namespace va::platform {
namespace {

enum class Way { Reopen, Splice, Send, Write };

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A write into a pipe whose reader has gone raises SIGPIPE, which would end a
// process that does not ignore it: it is held back for the calling thread
// while the text is written, and one the write raised is taken back after.
class HeldBrokenPipe {
 public:
  HeldBrokenPipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~HeldBrokenPipe() {
    if (raised_ && !was_pending_) {
      // Only when one is pending: a wait that finds none sets errno.
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// "/proc/self/fd/<fd>" without allocating.
void proc_fd_path(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::size_t pos = 0;
  for (char c : kPrefix) {
    if (c != '\0') out[pos++] = c;
  }
  char digits[12];
  std::size_t n = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out[pos++] = digits[--n];
  out[pos] = '\0';
}

// Closes a descriptor this file opened, if it did.
struct OwnFd {
  int fd = -1;
  ~OwnFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t write_text(int fd, std::string_view text, std::chrono::milliseconds wait) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;  // closed: the text has nowhere to go
  Way way = Way::Write;
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) {
    way = Way::Reopen;
  } else if (S_ISSOCK(st.st_mode)) {
    way = Way::Send;
  }

  // A pipe or a terminal opened anew through /proc is a description of our
  // own, so O_NONBLOCK reaches no other writer. (A named pipe whose reader
  // has gone fails to open; an unnamed one fails its write.) The reopen
  // checks the file's permissions, and /proc may not be there: a pipe that
  // another user made is then fed from a pipe of our own by a non-blocking
  // splice, which moves a text of at most PIPE_BUF bytes (one page) whole
  // or not at all. A terminal that cannot be reopened has no way to be
  // written without waiting: nothing is written.
  OwnFd own;
  OwnFd feed[2];
  int target = fd;
  if (way == Way::Reopen) {
    char path[32];
    proc_fd_path(fd, path);
    do {
      own.fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (own.fd < 0 && errno == EINTR);
    if (own.fd >= 0) {
      target = own.fd;
    } else if (S_ISFIFO(st.st_mode)) {
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
      feed[0].fd = p[0];
      feed[1].fd = p[1];
      way = Way::Splice;
    } else {
      return 0;
    }
  }

  const long long deadline = now_ns() + std::chrono::nanoseconds(wait).count();
  HeldBrokenPipe held;
  std::size_t written = 0;
  std::size_t fed = 0;  // bytes in our own pipe, waiting to be moved
  while (written < text.size()) {
    const char* data = text.data() + written;
    const std::size_t size = text.size() - written;
    ssize_t n;
    if (way == Way::Splice) {
      if (fed == 0) {
        const ssize_t put = ::write(feed[1].fd, data, size);
        if (put <= 0) break;
        fed = static_cast<std::size_t>(put);
      }
      n = ::splice(feed[0].fd, nullptr, target, nullptr, fed, SPLICE_F_NONBLOCK);
      if (n > 0) fed -= static_cast<std::size_t>(n);
    } else if (way == Way::Send) {
      n = ::send(target, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::write(target, data, size);
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && way != Way::Write) {
      const long long left = deadline - now_ns();
      if (left <= 0) break;
      pollfd p{target, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000)) < 0 && errno != EINTR) break;
      continue;
    }
    if (n < 0 && errno == EPIPE && way != Way::Send) held.raised();
    break;  // the reader has gone, or the file refuses
  }
  return written;
}

}  // namespace

std::size_t write_without_waiting(int fd, std::string_view text, std::chrono::milliseconds wait) {
  // A signal handler may call this: errno is as it was when it returns, on
  // every path (restored after everything the write did, the taking back of
  // a SIGPIPE included).
  const int saved_errno = errno;
  const std::size_t written = write_text(fd, text, wait);
  errno = saved_errno;
  return written;
}

}  // namespace va::platform
