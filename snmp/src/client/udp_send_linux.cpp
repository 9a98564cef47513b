/*
 * Sends one UDP datagram without blocking. Interrupted calls are retried, and while the socket's
 * send buffer is full it waits briefly before trying again.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "snmp/src/client/udp_send.hpp"

namespace va::snmp {

std::error_code send_datagram(int fd, std::span<const uint8_t> message,
                              const asio::ip::udp::endpoint& target) {
  for (int tries = 0;; ++tries) {
    const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, target.data(),
                               static_cast<socklen_t>(target.size()));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // At most ten waits of up to 10 ms each, about 100 ms in all, before the would-block error is
    // returned.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && tries < 10) {
      // A full send buffer drains within microseconds; wait a little for it.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return std::error_code(errno, std::system_category());
  }
}

}  // namespace va::snmp
