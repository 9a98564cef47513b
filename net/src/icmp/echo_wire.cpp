/*
 * Decides which echo request, if any, a received ICMP packet answers. On raw IPv4 sockets it first
 * steps over the IP header. An echo reply is matched by its sender and the identifier and sequence
 * it carries. On raw sockets an error message is matched through the IP header and echo request it
 * quotes, whose destination becomes the peer. Every offset is read only after its length check.
 */
#include "net/src/icmp/echo_wire.hpp"

namespace va::net {

namespace {

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

AddressNumber number_of(const uint8_t* bytes, std::size_t n) {
  AddressNumber v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

std::optional<EchoWireAnswer> parse_echo_answer(IpFamily family, EchoWireKind kind,
                                                std::span<const uint8_t> packet,
                                                const asio::ip::address& from) {
  const bool v4 = family == IpFamily::V4;
  const bool datagram = kind == EchoWireKind::Datagram;
  const uint8_t* icmp = packet.data();
  std::size_t n = packet.size();
  if (v4 && !datagram) {
    if (n < 20) return std::nullopt;
    // The header length field counts 32-bit words: a first byte of 0x45 gives 5 × 4 = 20 bytes;
    // options make it longer.
    const std::size_t ihl = static_cast<std::size_t>(icmp[0] & 0x0f) * 4;
    if (ihl < 20 || n < ihl) return std::nullopt;
    icmp += ihl;
    n -= ihl;
  }
  if (n < 8) return std::nullopt;
  const uint8_t type = icmp[0];
  const uint8_t code = icmp[1];
  if (type == (v4 ? 0 : 129)) {
    if (from.is_v4() != v4) return std::nullopt;
    // Datagram sockets report identifier 0, the same value the echo client puts in its keys for
    // them.
    return EchoWireAnswer{address_number(from), datagram ? uint16_t{0} : read16(icmp + 4), read16(icmp + 6),
                          type, code};
  }
  if (datagram) return std::nullopt;
  const uint8_t* inner = icmp + 8;
  const std::size_t inner_n = n - 8;
  if (v4) {
    if (type != 3 && type != 4 && type != 11 && type != 12) return std::nullopt;
    if (inner_n < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(inner[0] & 0x0f) * 4;
    // Byte 9 of the quoted header is its protocol, where 1 is ICMP; ihl + 8 ensures the quoted
    // echo header is there in full.
    if (ihl < 20 || inner_n < ihl + 8 || inner[9] != 1) return std::nullopt;
    const uint8_t* quoted = inner + ihl;
    if (quoted[0] != 8) return std::nullopt;
    // Bytes 16 to 19 of the quoted IPv4 header are its destination, the peer of the request.
    return EchoWireAnswer{number_of(inner + 16, 4), read16(quoted + 4), read16(quoted + 6), type, code};
  }
  if (type < 1 || type > 4) return std::nullopt;
  // The quoted IPv6 header (40 bytes) must carry ICMPv6 directly.
  if (inner_n < 48 || inner[6] != 58) return std::nullopt;
  const uint8_t* quoted = inner + 40;
  if (quoted[0] != 128) return std::nullopt;
  // Bytes 24 to 39 of the quoted IPv6 header are its destination address.
  return EchoWireAnswer{number_of(inner + 24, 16), read16(quoted + 4), read16(quoted + 6), type, code};
}

}  // namespace va::net
