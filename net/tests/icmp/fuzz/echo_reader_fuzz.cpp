// libFuzzer target for the reading of received ICMP packets. The input's
// first byte chooses the family, the socket kind and the sender (of the
// socket's family or, as a stray, of the other); the rest is the packet. An
// answer is an echo reply (the sender is the peer) or a known error message
// of the family quoting an echo request; a datagram socket never gives an
// identifier nor an error message, and an IPv4 peer fits in 32 bits.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/icmp/echo_wire.hpp"

namespace {

using va::fuzz::fail;

bool is_error_type(bool v4, uint8_t type) {
  return v4 ? (type == 3 || type == 4 || type == 11 || type == 12) : (type >= 1 && type <= 4);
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
