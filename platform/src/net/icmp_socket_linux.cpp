/*
 * Opens ICMP sockets for the echo client and sends on them: a raw socket is tried first and, once
 * made, filtered to reply and error types before its buffers are enlarged. Where no raw socket can
 * be made, a datagram socket of the same family is opened instead. Sending builds the destination
 * from 4 or 16 raw address bytes and repeats only when a signal interrupts it.
 */
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/src/net/icmp_socket.hpp"

namespace va::platform {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

void enlarge_buffers(int fd) {
  // Sweeps and many concurrent probes answer in bursts.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Where the filter cannot be set the caller closes the socket and fails, rather than hand out a
// raw socket that would deliver every ICMP type.
std::error_code filter_raw(int fd, IcmpFamily family) {
  if (family == IcmpFamily::V4) {
    // A set bit blocks that type: keep echo reply (0), destination
    // unreachable (3), source quench (4), time exceeded (11) and parameter
    // problem (12); our own requests on loopback (8) never reach us.
    icmp_filter filter{};
    filter.data = ~((1u << 0) | (1u << 3) | (1u << 4) | (1u << 11) | (1u << 12));
    if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) return last_error();
    return {};
  }
  // The IPv6 filter starts with every type blocked and passes the reply and error types kept for
  // IPv4, plus packet too big.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
  if (::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) return last_error();
  return {};
}

}  // namespace

std::expected<IcmpSocket, std::error_code> open_icmp_socket(IcmpFamily family, bool allow_raw) {
  const int domain = family == IcmpFamily::V4 ? AF_INET : AF_INET6;
  const int protocol = family == IcmpFamily::V4 ? IPPROTO_ICMP : IPPROTO_ICMPV6;
  std::error_code raw_error;
  if (allow_raw) {
    int fd = ::socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0) {
      if (auto ec = filter_raw(fd, family)) {
        ::close(fd);
        return std::unexpected(ec);
      }
      // Either buffer size may be refused or capped by the system; the result is not checked and
      // the socket is returned regardless.
      enlarge_buffers(fd);
      return IcmpSocket{fd, IcmpSocketKind::Raw};
    }
    raw_error = last_error();
  }
  int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  // Where the raw socket was tried and failed, its error is reported instead of the datagram
  // socket's.
  if (fd < 0) return std::unexpected(raw_error ? raw_error : last_error());
  enlarge_buffers(fd);
  return IcmpSocket{fd, IcmpSocketKind::Datagram};
}

std::error_code send_icmp(int fd, std::span<const uint8_t> message, std::span<const uint8_t> address) {
  sockaddr_storage to{};
  socklen_t len = 0;
  if (address.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&to);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, address.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (address.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&to);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, address.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return std::make_error_code(std::errc::address_family_not_supported);
  }
  for (;;) {
    ssize_t n =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len);
    if (n >= 0) return {};
    // The socket is non-blocking, so a full send buffer fails at once with EAGAIN; only EINTR
    // repeats the send.
    if (errno != EINTR) return last_error();
  }
}

void close_icmp_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace va::platform
