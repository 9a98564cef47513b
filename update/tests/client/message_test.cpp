// The update protocol's message against its byte layout, its decoding errors
// and its debug form; random payloads never crash the decoder.
#include <gtest/gtest.h>

#include <random>

#include "update/src/client/message.hpp"

namespace va::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order into one byte vector.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes a one-byte length followed by the text. That is the varint form only for texts shorter
// than 128 bytes; longer texts are covered by LongTextsUseMultiByteLengths.
Bytes text(std::string_view s) {
  Bytes out(s.size() + 1);
  out[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

// 32 bytes with distinct values (i * 7 + 1), so any shifted or dropped byte shows up in a
// comparison.
Bytes digest() {
  Bytes d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}

TEST(UpdateMessage, EncodesTheLayout) {
  struct Case {
    const char* name;
    UpdateMessage message;
    Bytes bytes;
  };
  // The first byte is the variant index (0 request, 1 no update, 2 start). For 300 the size varint
  // is the low seven bits 0x2C plus the continuation bit, giving 0xAC, then 300 >> 7 = 2. For
  // UINT64_MAX, nine 0xFF bytes carry 63 bits and a final 0x01 carries the 64th. 0x20 is the
  // digest length, 32.
  const std::vector<Case> cases = {
      {"no update is one byte", NoUpdateAvailable{}, {0x01}},
      {"start: digest and size 300", UpdateStart{digest(), 300}, cat({{0x02, 0x20}, digest(), {0xAC, 0x02}})},
      {"start: size 0 and an empty digest", UpdateStart{{}, 0}, {0x02, 0x00, 0x00}},
      {"start: the largest size",
       UpdateStart{{0xAA}, UINT64_MAX},
       {0x02, 0x01, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"request: three texts in order", RequestUpdate{"varagent", "x86_64-unknown-linux-gnu", "1.0.28"},
       cat({{0x00}, text("varagent"), text("x86_64-unknown-linux-gnu"), text("1.0.28")})},
      {"request: empty name", RequestUpdate{"", "t", "v"}, {0x00, 0x00, 0x01, 't', 0x01, 'v'}},
  };
  // Each case is checked in both directions: encoding gives the bytes, and decoding the bytes
  // gives back the message.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_update_message(c.message), c.bytes) << c.name;
    auto back = decode_update_message(c.bytes);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.message) << c.name;
  }
}

TEST(UpdateMessage, LongTextsUseMultiByteLengths) {
  RequestUpdate r{std::string(200, 'n'), "t", "v"};
  auto bytes = encode_update_message(r);
  ASSERT_GE(bytes.size(), 3u);
  // The length of a 200-character name needs two varint bytes right after the index byte.
  EXPECT_EQ(bytes[1], 0xC8);  // 200 = 0xC8 0x01
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(decode_update_message(bytes).value(), UpdateMessage(r));
}

TEST(UpdateMessage, DecodingStopsAfterTheLastField) {
  // Bytes after the last field are ignored rather than refused, both after the bare index and
  // after a complete UpdateStart.
  auto m = decode_update_message(Bytes{0x01, 0xFF, 0xFF});
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<NoUpdateAvailable>(*m));
  auto s = decode_update_message(Bytes{0x02, 0x01, 0x05, 0x07, 0x99});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, UpdateMessage(UpdateStart{{0x05}, 7}));
}

TEST(UpdateMessage, RefusesBadPayloads) {
  using K = wire::WireError::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    K kind;
  };
  // The two five-byte index cases differ only in the last byte: with 0x01 the number is read but
  // refused as an index, while with 0x10 it is refused as too long. 0xFF can never appear in
  // UTF-8. The final size case has ten bytes whose last one would set a bit past 64.
  const std::vector<Case> cases = {
      {"empty", {}, K::EndOfInput},
      {"index above 2", {0x03}, K::Rejected},
      {"index as a long varint", {0x80, 0x80, 0x80, 0x80, 0x01}, K::Rejected},
      {"index varint too long", {0x80, 0x80, 0x80, 0x80, 0x10}, K::VarintTooLong},
      {"index cut", {0x80}, K::EndOfInput},
      {"text cut", {0x00, 0x05, 'a', 'b'}, K::EndOfInput},
      {"second text missing", {0x00, 0x01, 'a'}, K::EndOfInput},
      {"text not UTF-8", {0x00, 0x01, 0xFF, 0x00, 0x00}, K::InvalidUtf8},
      {"digest cut", {0x02, 0x20, 0x01}, K::EndOfInput},
      {"size missing", {0x02, 0x00}, K::EndOfInput},
      {"size varint over 64 bits",
       {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       K::VarintTooLong},
  };
  for (const auto& c : cases) {
    auto m = decode_update_message(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), c.kind) << c.name;
  }
}

TEST(UpdateMessage, DebugForm) {
  EXPECT_EQ(debug(NoUpdateAvailable{}), "NoUpdateAvailable");
  // Digest bytes are printed in decimal, and texts are quoted with inner quotes escaped.
  EXPECT_EQ(debug(UpdateStart{{1, 2, 255}, 300}), "UpdateStart { sha256_hash: [1, 2, 255], size: 300 }");
  EXPECT_EQ(
      debug(RequestUpdate{"varagent", "x86_64-unknown-linux-gnu", "1.0.\"28\""}),
      "RequestUpdate { binary_name: \"varagent\", triple: \"x86_64-unknown-linux-gnu\", current_version: "
      "\"1.0.\\\"28\\\"\" }");
}

TEST(UpdateMessage, RandomPayloadsDecodeOrFailCleanly) {
  // A fixed seed makes any failing payload reproducible.
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 200'000; ++i) {
    // Lengths of 0 to 23 bytes. A quarter of the bytes are drawn from 0 to 3, so valid variant
    // indexes and short lengths occur often enough for a share of the payloads to decode.
    Bytes bytes(rng() % 24);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    auto m = decode_update_message(bytes);
    // A payload that fails to decode is acceptable; only a crash or a bad round trip fails the
    // test.
    if (!m) continue;
    // What decodes encodes to bytes that decode to the same message.
    auto again = decode_update_message(encode_update_message(*m));
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *m);
  }
}

}  // namespace
}  // namespace va::update
