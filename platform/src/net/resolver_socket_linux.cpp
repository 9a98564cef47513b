/*
 * Passes each call straight to the system call of its name, adding non-blocking and close-on-exec
 * to every socket it opens.
 */
#include <unistd.h>

#include "platform/src/net/resolver_socket.hpp"

namespace va::platform {

int open_resolver_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int close_resolver_socket(int fd) {
  return ::close(fd);
}

int connect_resolver_socket(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}

ssize_t receive_on_resolver_socket(int fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                                   socklen_t* from_length) {
  return ::recvfrom(fd, buffer, size, flags, from, from_length);
}

ssize_t send_on_resolver_socket(int fd, const iovec* parts, int count) {
  // The message names no destination, so it goes to the connected peer; `count` must not be
  // negative, as it is widened to the unsigned iovec length.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // A peer gone from a TCP connection raises no SIGPIPE.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

}  // namespace va::platform
