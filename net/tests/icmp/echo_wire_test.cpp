/*
 * Tests of parse_echo_answer, which reads a received ICMP packet as the answer to an echo request
 * or drops it. Three helpers build packets byte by byte: a bare IPv4 header, an 8-byte ICMP
 * header, and a concatenation that nests to stack them. Each test feeds a built packet to the
 * reader and checks which packets are kept and which peer, type, code, identifier and sequence
 * come back. The IPv4 and IPv6 cases come first, then random bytes and every truncation of a valid
 * error message.
 */
#include "net/src/icmp/echo_wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace va::net {
namespace {

// Only the fields the reader is tested on are set. 0x45 is version 4 with a header length of five
// 32-bit words (20 bytes), and byte 9 is the protocol (1 ICMP, 17 UDP). The source goes at byte 12
// and the destination at byte 16; everything else, checksum included, stays zero.
std::vector<uint8_t> ipv4_header(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  std::vector<uint8_t> h(20, 0);
  h[0] = 0x45;
  h[9] = protocol;
  std::copy(src.begin(), src.end(), h.begin() + 12);
  std::copy(dst.begin(), dst.end(), h.begin() + 16);
  return h;
}

// Identifier and sequence are written in network byte order, so 0x1234 becomes the bytes 0x12 then
// 0x34; the two checksum bytes stay zero.
std::vector<uint8_t> icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq) {
  return {type,
          code,
          0,
          0,
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq)};
}

// Takes the first vector by value so it can append to it and return it, which lets calls nest to
// build a whole packet.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sender address given for every IPv4 packet; for an echo reply it is what the peer must
// equal.
const auto kFrom = asio::ip::make_address("192.0.2.1");

TEST(EchoWire, Ipv4RepliesErrorsAndOthers) {
  // An echo reply from the peer.
  auto reply =
      parse_echo_answer(IpFamily::V4, EchoWireKind::Raw,
                        cat(ipv4_header(1, {192, 0, 2, 1}, {10, 0, 0, 1}), icmp(0, 0, 0x1234, 7)), kFrom);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->peer, address_number(kFrom));
  EXPECT_EQ(reply->identifier, 0x1234);
  EXPECT_EQ(reply->sequence, 7);

  // Host unreachable from a router, quoting our request to 198.51.100.9:
  // the peer is the quoted destination.
  auto quoted = cat(ipv4_header(1, {10, 0, 0, 1}, {198, 51, 100, 9}), icmp(8, 0, 0x1234, 2));
  // The outer header comes from a router, 203.0.113.1. Type 3 code 1 is host unreachable, and the
  // quoted IPv4 header and echo request (type 8) supply the peer, identifier and sequence that are
  // read back.
  auto unreachable = parse_echo_answer(
      IpFamily::V4, EchoWireKind::Raw,
      cat(cat(ipv4_header(1, {203, 0, 113, 1}, {10, 0, 0, 1}), icmp(3, 1, 0, 0)), quoted), kFrom);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->peer, address_number(asio::ip::make_address("198.51.100.9")));
  EXPECT_EQ(unreachable->type, 3);
  EXPECT_EQ(unreachable->code, 1);
  EXPECT_EQ(unreachable->sequence, 2);

  // Our own request seen on loopback, an error quoting UDP, and a reply on
  // a datagram socket (no IP header, no identifier of ours).
  EXPECT_FALSE(parse_echo_answer(IpFamily::V4, EchoWireKind::Raw,
                                 cat(ipv4_header(1, {127, 0, 0, 1}, {127, 0, 0, 1}), icmp(8, 0, 1, 1)),
                                 kFrom));
  // The same quote, but with protocol 17, so the quoted packet is not ICMP and the whole message
  // is dropped.
  auto udp_quoted = cat(ipv4_header(17, {10, 0, 0, 1}, {198, 51, 100, 9}), icmp(8, 0, 1, 1));
  EXPECT_FALSE(parse_echo_answer(
      IpFamily::V4, EchoWireKind::Raw,
      cat(cat(ipv4_header(1, {203, 0, 113, 1}, {10, 0, 0, 1}), icmp(3, 3, 0, 0)), udp_quoted), kFrom));
  // A datagram socket hands over the ICMP message without an IP header, and identifier 999 is
  // reported as 0.
  auto dgram = parse_echo_answer(IpFamily::V4, EchoWireKind::Datagram, icmp(0, 0, 999, 4), kFrom);
  ASSERT_TRUE(dgram);
  EXPECT_EQ(dgram->identifier, 0);
  EXPECT_EQ(dgram->sequence, 4);
}

TEST(EchoWire, Ipv6ReplyAndQuotedRequest) {
  const auto from = asio::ip::make_address("2001:db8::1");
  // Raw IPv6 packets carry no IP header; type 129 is the echo reply.
  auto reply = parse_echo_answer(IpFamily::V6, EchoWireKind::Raw, icmp(129, 0, 5, 6), from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->peer, address_number(from));
  // A 40-byte quoted IPv6 header: byte 6 is the next header (58, ICMPv6), and bytes 24 to 39 hold
  // the destination that becomes the peer.
  std::vector<uint8_t> inner(40, 0);
  inner[6] = 58;
  auto dst = asio::ip::make_address("2001:db8::9").to_v6().to_bytes();
  std::copy(dst.begin(), dst.end(), inner.begin() + 24);
  auto error = parse_echo_answer(IpFamily::V6, EchoWireKind::Raw,
                                 cat(cat(icmp(1, 3, 0, 0), inner), icmp(128, 0, 5, 6)), from);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->peer, address_number(asio::ip::make_address("2001:db8::9")));
  EXPECT_EQ(error->type, 1);
  // A bare echo request (type 128) is not an answer.
  EXPECT_FALSE(parse_echo_answer(IpFamily::V6, EchoWireKind::Raw, icmp(128, 0, 5, 6), from));
}

TEST(EchoWire, RandomAndTruncatedPacketsNeverReadOutside) {
  // Random packets, and every prefix of valid ones: never a crash or a read
  // past the end (the sanitizer builds check the latter).
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 120);
  const auto v6from = asio::ip::make_address("::1");
  // A fixed seed keeps the 200000 random packets, each 0 to 120 bytes long, the same on every run.
  for (int i = 0; i < 200000; ++i) {
    std::vector<uint8_t> p(static_cast<std::size_t>(len(rng)));
    for (auto& b : p) b = static_cast<uint8_t>(byte(rng));
    // Bias towards the interesting types and header lengths.
    if (!p.empty() && i % 2) p[0] = static_cast<uint8_t>(0x40 | (p[0] & 0x0f));
    // Byte 20 is the ICMP type behind a 20-byte header. For example, i=12 sets it to 3
    // (unreachable) and i=3 sets it to 0 (reply).
    if (p.size() > 20 && i % 3 == 0) p[20] = static_cast<uint8_t>(i % 4 == 0 ? 3 : 0);
    std::vector<uint8_t> exact(p);  // its own allocation: any overread leaves it
    (void)parse_echo_answer(IpFamily::V4, EchoWireKind::Raw, exact, kFrom);
    (void)parse_echo_answer(IpFamily::V4, EchoWireKind::Datagram, exact, kFrom);
    (void)parse_echo_answer(IpFamily::V6, EchoWireKind::Raw, exact, v6from);
  }
  auto quoted = cat(ipv4_header(1, {10, 0, 0, 1}, {198, 51, 100, 9}), icmp(8, 0, 0x1234, 2));
  auto full = cat(cat(ipv4_header(1, {203, 0, 113, 1}, {10, 0, 0, 1}), icmp(11, 0, 0, 0)), quoted);
  // Every strict prefix of this 56-byte time-exceeded message (type 11), down to one byte short of
  // the quoted request, must be dropped; only the full message is kept.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse_echo_answer(IpFamily::V4, EchoWireKind::Raw, prefix, kFrom)) << n;
  }
  EXPECT_TRUE(parse_echo_answer(IpFamily::V4, EchoWireKind::Raw, full, kFrom));
}

}  // namespace
}  // namespace va::net
