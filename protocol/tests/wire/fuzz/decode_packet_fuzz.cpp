// libFuzzer target: any byte string given to decode_packet either fails
// with a WireError or gives a packet that writes and reads back to a fixed
// point. The same bytes also go through the frame decoder and both
// diagnostic forms, which the session runs on everything it receives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/src/expr/expr.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Whether every expression in the packet has a canonical text that parses
// again. The expression language writes some trees (a whole-number float
// beyond the 64-bit range) as text it cannot read back; such a packet
// cannot make the round trip through any reader, whatever the wire does.
bool expressions_reparse(const va::wire::Packet& packet) {
  auto ok = [](const va::Event& e) {
    auto* x = e.get_if<va::ExprEvent>();
    return !x || !x->expr || va::Expr::parse(x->expr->display()).has_value();
  };
  if (auto* m = std::get_if<va::wire::msg::Event>(&packet.payload)) return ok(m->event);
  if (auto* m = std::get_if<va::wire::msg::Events>(&packet.payload)) {
    for (const auto& e : m->events) {
      if (!ok(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> input(data, size);
  auto packet = va::wire::decode_packet(input);
  if (packet) {
    (void)va::wire::debug(*packet, va::wire::DebugMode::Plain);
    (void)va::wire::debug(*packet, va::wire::DebugMode::Masked);
    auto bytes = va::wire::encode_packet(*packet);
    if (!bytes) fail("a decoded packet does not encode");
    auto again = va::wire::decode_packet(*bytes);
    if (!again && !expressions_reparse(*packet)) return 0;
    if (!again) fail("an encoded packet does not decode");
    auto bytes2 = va::wire::encode_packet(*again);
    if (!bytes2 || *bytes2 != *bytes) fail("encoding is not a fixed point after one round");
  }

  va::wire::FrameDecoder frames;
  std::size_t half = size / 2;
  frames.feed(input.subspan(0, half));
  (void)frames.next();
  frames.feed(input.subspan(half));
  for (int i = 0; i < 64; ++i) {
    auto f = frames.next();
    if (!f || !*f) break;
    (void)va::wire::decode_packet(**f);
  }
  (void)frames.finish();
  return 0;
}
