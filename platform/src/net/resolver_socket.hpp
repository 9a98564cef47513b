// The socket calls of the resolver library, made here on its behalf (it is
// handed them in place of its own) so that the resolver sees what each one
// reports. Each behaves as the system call of its name and fails the same
// way (-1, errno set); sockets are opened non-blocking and close-on-exec.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace va::platform {

int open_resolver_socket(int family, int type, int protocol);
int close_resolver_socket(int fd);
int connect_resolver_socket(int fd, const sockaddr* address, socklen_t length);
ssize_t receive_on_resolver_socket(int fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                                   socklen_t* from_length);
ssize_t send_on_resolver_socket(int fd, const iovec* parts, int count);

}  // namespace va::platform
