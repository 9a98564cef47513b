/*
 * Reads the kernel's TCP_INFO record for the running count of acknowledged bytes and SIOCOUTQ for
 * the send queue, and returns both, or an error built from errno when either call fails.
 */
#include "platform/src/net/tcp_send_state.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace va::platform {

std::expected<TcpSendState, std::error_code> tcp_send_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // On success getsockopt shrinks size to the bytes the kernel filled, which the check below
  // relies on.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // An older kernel fills a shorter record, without the count of acknowledged bytes.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return TcpSendState{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued < 0 ? 0 : queued)};
}

}  // namespace va::platform
