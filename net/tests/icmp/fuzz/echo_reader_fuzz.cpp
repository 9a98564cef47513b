// libFuzzer target for the reading of received ICMP packets. The input's
// first byte chooses the family, the socket kind and the sender (of the
// socket's family or, as a stray, of the other); the rest is the packet. An
// answer is an echo reply (the sender is the peer) or a known error message
// of the family quoting an echo request; a datagram socket never gives an
// identifier nor an error message, and an IPv4 peer fits in 32 bits.
//
// The other way round, from the same bytes: an echo reply to a request
// (identifier, sequence, code and payload from the input) from the peer, and
// on raw sockets an error message quoting that request, built as the system
// hands them over (any IPv4 header length, any bytes where the reader need
// not look), must each be read as the answer to that request.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/icmp/echo_wire.hpp"

namespace {

using va::fuzz::fail;

bool is_error_type(bool v4, uint8_t type) {
  return v4 ? (type == 3 || type == 4 || type == 11 || type == 12) : (type >= 1 && type <= 4);
}

// The input's bytes in turn, zeros once they are used up.
struct InputBytes {
  std::span<const uint8_t> rest;
  uint8_t next() {
    if (rest.empty()) return 0;
    const uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  uint16_t next16() { return static_cast<uint16_t>(next() << 8 | next()); }
};

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// An IPv4 header of `ihl` words (options from the input) whose protocol is
// ICMP and whose destination is `to`.
void put_ipv4_header(std::vector<uint8_t>& out, InputBytes& in, std::size_t ihl, uint32_t to) {
  const std::size_t at = out.size();
  for (std::size_t i = 0; i < ihl * 4; ++i) out.push_back(in.next());
  out[at] = static_cast<uint8_t>(0x40 | ihl);
  out[at + 9] = 1;
  for (int i = 0; i < 4; ++i) out[at + 16 + i] = static_cast<uint8_t>(to >> (24 - 8 * i));
}

// The messages built from the input that answer one request; each must be
// read as such.
void check_built_answers(bool v4, va::net::EchoWireKind kind, const asio::ip::address& from,
                         std::span<const uint8_t> input) {
  using namespace va::net;
  const bool datagram = kind == EchoWireKind::Datagram;
  InputBytes in{input};
  const uint16_t identifier = in.next16();
  const uint16_t sequence = in.next16();
  const uint8_t code = in.next();
  const uint8_t pick = in.next();
  const std::size_t ihl = 5 + in.next() % 11;
  std::vector<uint8_t> payload;
  for (std::size_t n = in.next() % 64; n > 0; --n) payload.push_back(in.next());
  const AddressNumber sender = address_number(from);
  const IpFamily family = v4 ? IpFamily::V4 : IpFamily::V6;

  auto expect = [&](const std::vector<uint8_t>& packet, uint8_t type, AddressNumber peer, const char* what) {
    auto answer = parse_echo_answer(family, kind, packet, from);
    if (!answer) fail(what, std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    if (answer->type != type || answer->code != code || answer->peer != peer ||
        answer->sequence != sequence || answer->identifier != (datagram ? 0 : identifier))
      fail("an answer read otherwise than it was built");
  };

  // The echo reply from the peer.
  std::vector<uint8_t> reply;
  if (v4 && !datagram) put_ipv4_header(reply, in, ihl, 0);
  reply.push_back(v4 ? 0 : 129);
  reply.push_back(code);
  put16(reply, in.next16());  // checksum
  put16(reply, identifier);
  put16(reply, sequence);
  reply.insert(reply.end(), payload.begin(), payload.end());
  expect(reply, v4 ? 0 : 129, sender, "a well-formed echo reply is dropped");
  if (datagram) return;

  // An error message from a router quoting the request to the peer.
  static constexpr uint8_t kV4Errors[] = {3, 4, 11, 12};
  const uint8_t type = v4 ? kV4Errors[pick % 4] : static_cast<uint8_t>(1 + pick % 4);
  AddressNumber peer = 0;
  std::vector<uint8_t> error;
  if (v4) put_ipv4_header(error, in, ihl, 0);
  error.push_back(type);
  error.push_back(code);
  for (int i = 0; i < 6; ++i) error.push_back(in.next());  // checksum and the unused word
  if (v4) {
    const uint32_t to = static_cast<uint32_t>(in.next16()) << 16 | in.next16();
    peer = to;
    put_ipv4_header(error, in, 5 + in.next() % 11, to);
  } else {
    const std::size_t at = error.size();
    for (int i = 0; i < 40; ++i) error.push_back(in.next());
    error[at] = 0x60;
    error[at + 6] = 58;
    for (int i = 0; i < 16; ++i) peer = (peer << 8) | error[at + 24 + i];
  }
  error.push_back(v4 ? 8 : 128);
  error.push_back(0);
  put16(error, in.next16());  // checksum
  put16(error, identifier);
  put16(error, sequence);
  // The quote may stop after the request's header or go on into its payload.
  error.insert(error.end(), payload.begin(),
               payload.begin() + static_cast<std::ptrdiff_t>(pick % (payload.size() + 1)));
  expect(error, type, peer, "a well-formed error message quoting a request is dropped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const bool v4 = (choice & 1) == 0;
  const auto kind = (choice & 2) ? EchoWireKind::Datagram : EchoWireKind::Raw;
  const bool stray = (choice & 4) != 0;
  const asio::ip::address from = (v4 != stray) ? asio::ip::address(asio::ip::make_address_v4("192.0.2.7"))
                                               : asio::ip::address(asio::ip::make_address_v6("2001:db8::7"));
  std::span<const uint8_t> packet(data + 1, size - 1);

  if (!stray) check_built_answers(v4, kind, from, packet);

  auto answer = parse_echo_answer(v4 ? IpFamily::V4 : IpFamily::V6, kind, packet, from);
  if (!answer) return 0;
  const bool reply = answer->type == (v4 ? 0 : 129);
  if (!reply && !is_error_type(v4, answer->type)) fail("an answer of a type that is neither reply nor error");
  if (reply && answer->peer != address_number(from)) fail("an echo reply whose peer is not its sender");
  if (reply && stray) fail("an echo reply from a sender of the other family");
  if (kind == EchoWireKind::Datagram && (!reply || answer->identifier != 0))
    fail("a datagram socket gives an error message or an identifier");
  if (v4 && (answer->peer >> 32) != 0) fail("an IPv4 peer beyond 32 bits");
  return 0;
}
