// ICMP sockets for the echo client: a raw socket when the process may open
// one (root or CAP_NET_RAW), else an unprivileged ICMP datagram socket, on
// which the system owns the echo identifier and delivers only echo replies.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace va::platform {

enum class IcmpFamily : uint8_t { V4, V6 };
enum class IcmpSocketKind : uint8_t { Raw, Datagram };

struct IcmpSocket {
  int fd = -1;
  IcmpSocketKind kind = IcmpSocketKind::Raw;
};

// Opens a non-blocking ICMP socket of the family. With `allow_raw` false the
// raw kind is not tried. A raw socket receives only the message types an
// echo client needs (echo replies and the errors that quote a request); a
// raw IPv4 socket's packets start with the IP header.
std::expected<IcmpSocket, std::error_code> open_icmp_socket(IcmpFamily family, bool allow_raw = true);

// Sends one ICMP message to `address` (4 or 16 bytes, network order) without
// waiting. Safe from any thread.
std::error_code send_icmp(int fd, std::span<const uint8_t> message, std::span<const uint8_t> address);

void close_icmp_socket(int fd);

}  // namespace va::platform
