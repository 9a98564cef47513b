// libFuzzer target for the frame decoder: the payloads it hands out, each
// behind its header, followed by the bytes it still holds, rebuild the input
// exactly, whatever pieces the bytes arrive in; and they are the frames a
// plain walk over the input finds, up to a header above the limit, after
// which the decoder stays failed.
//
// The first input byte is not stream: it picks the decoder's limit (low
// three bits) and how the rest arrives (the other bits seed the piece
// sizes, through feed or through prepare and a shorter commit).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/tests/support/fuzz_check.hpp"
#include "protocol/src/wire/frame.hpp"

namespace {

using va::fuzz::fail;

constexpr std::array<std::size_t, 8> kLimits{va::wire::kMaxFrameLength, 0, 1, 3, 16, 255, 256, 4096};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const std::size_t limit = kLimits[control & 7];

  // What a plain walk finds: the whole frames in order, then either a header
  // above the limit (too_big) or a tail too short for the next frame.
  std::vector<std::span<const uint8_t>> expected;
  std::size_t at = 0;
  bool too_big = false;
  while (stream.size() - at >= 4) {
    std::size_t length = be32(stream.data() + at);
    if (length > limit) {
      too_big = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    expected.push_back(stream.subspan(at + 4, length));
    at += 4 + length;
  }

  va::wire::FrameDecoder decoder(limit);
  std::vector<uint8_t> rebuilt;
  std::size_t frames = 0;
  std::size_t fed = 0;
  bool failed = false;
  uint32_t rng = control >> 3 | 1u;
  auto drain = [&] {
    while (!failed) {
      auto next = decoder.next();
      if (!next) {
        if (next.error() != va::wire::FrameErrc::TooBig) fail("an error other than TooBig");
        failed = true;
        break;
      }
      if (!*next) break;
      const auto& payload = **next;
      if (payload.size() > limit) fail("a payload above the limit");
      auto framed = va::wire::encode_frame(payload);
      if (!framed) fail("a payload handed out that does not frame again");
      rebuilt.insert(rebuilt.end(), framed->begin(), framed->end());
      if (frames >= expected.size()) fail("more frames than the input holds");
      const auto want = expected[frames++];
      if (payload.size() != want.size() || !std::equal(want.begin(), want.end(), payload.begin()))
        fail("a frame unlike the input's");
    }
    if (!failed) {
      // Held back only what cannot make a frame yet, and asks for more.
      if (rebuilt.size() + decoder.buffered() != fed) fail("bytes lost or invented");
      std::size_t wanted = decoder.wanted();
      if (wanted == 0) fail("wants no more bytes while holding no frame");
      if (decoder.buffered() < 4 && wanted != 4 - decoder.buffered()) fail("a header's want is wrong");
    }
  };

  while (fed < stream.size()) {
    rng = rng * 1103515245u + 12345u;
    std::size_t piece = std::min<std::size_t>(stream.size() - fed, 1 + (rng >> 16) % 97);
    auto bytes = stream.subspan(fed, piece);
    if (rng & 0x100) {
      decoder.feed(bytes);
    } else {
      // Room for more than arrives; only the committed bytes count.
      auto room = decoder.prepare(piece + (rng >> 24 & 15));
      std::copy(bytes.begin(), bytes.end(), room.begin());
      decoder.commit(piece);
    }
    fed += piece;
    drain();
  }
  drain();

  if (frames != expected.size()) fail("frames missed");
  if (failed != too_big) fail("a failure unlike the input's");
  if (failed) {
    auto again = decoder.next();
    if (again || again.error() != va::wire::FrameErrc::TooBig) fail("a failed decoder that recovers");
  } else {
    if (rebuilt.size() + decoder.buffered() != stream.size()) fail("a tail of the wrong length");
    bool clean = decoder.finish() == std::error_code();
    if (clean != (decoder.buffered() == 0)) fail("the end of the stream misjudged");
  }
  if (!std::equal(rebuilt.begin(), rebuilt.end(), stream.begin()))
    fail("frames that do not rebuild the input");
  return 0;
}
