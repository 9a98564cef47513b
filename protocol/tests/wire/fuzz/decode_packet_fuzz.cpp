// libFuzzer target: any byte string given to decode_packet either fails
// with a WireError or gives a packet that writes and reads back to a fixed
// point. That is the wire's own property: every packet written, the reader
// reads back (expressions too; a tree may change form once: a whole float
// below 2^63 comes back as its integer, infinity as the name inf). The same
// bytes also go through
// the frame decoder and both diagnostic forms, which the session runs on
// everything it receives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/tests/support/fuzz_check.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"

namespace {

using va::fuzz::fail;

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
