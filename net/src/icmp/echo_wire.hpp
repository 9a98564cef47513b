// Reading received ICMP packets: which echo request, if any, a packet
// answers. Everything arriving on an ICMP socket is untrusted input (other
// programs' traffic included); the reader checks every length first.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "net/src/addr/address_range.hpp"
#include "net/src/icmp/echo_client.hpp"

namespace va::net {

// Raw IPv4 packets start with the IP header; datagram sockets give the ICMP
// message alone and only echo replies (their identifier is the system's).
enum class EchoWireKind : uint8_t { Raw, Datagram };

struct EchoWireAnswer {
  AddressNumber peer = 0;   // the request's destination
  uint16_t identifier = 0;  // 0 on datagram sockets
  uint16_t sequence = 0;
  uint8_t type = 0;
  uint8_t code = 0;
};

// An echo reply from `from`, or an error message (destination unreachable,
// source quench, time exceeded, parameter problem; for IPv6 also packet too
// big) quoting one of our echo requests, whose quoted destination is the
// peer. Anything else, our own requests on loopback included, gives nothing.
std::optional<EchoWireAnswer> parse_echo_answer(IpFamily family, EchoWireKind kind,
                                                std::span<const uint8_t> packet,
                                                const asio::ip::address& from);

}  // namespace va::net
