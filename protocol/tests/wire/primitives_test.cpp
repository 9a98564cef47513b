/*
 * Pins the byte-level forms of the wire primitives. Each test writes values with WireWriter and
 * compares the bytes with fixed hex, or reads fixed hex back through WireReader and checks the
 * reader consumed everything. Signed integers are zigzag varints, floats are eight little-endian
 * bytes, and text is a byte-length prefix followed by UTF-8. Malformed inputs must fail with a
 * specific WireError kind, and the strict UTF-8 validator is exercised on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/value/utf8.hpp"
#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

using test::hex;
using test::to_hex;
using Kind = WireError::Kind;

// Zigzag maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ..., so -64 becomes 127, the largest one-byte
// varint. 64 becomes 128, which needs a second byte: 80 01. The int64 extremes map to 2^64-1 and
// 2^64-2 and take all ten bytes.
TEST(WirePrimitives, SignedValuesZigzagToTheDocumentedBytes) {
  struct Case {
    int64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-64, "7F"},
      {64, "80 01"},
      {std::numeric_limits<int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01"},
      {std::numeric_limits<int64_t>::max(), "FE FF FF FF FF FF FF FF FF 01"},
  };
  // Each case goes both ways. The writer must produce the listed bytes, and the reader, fed those
  // listed bytes rather than the writer's, must return the value and leave nothing unread.
  for (const auto& c : cases) {
    WireWriter w;
    w.write_i64(c.value);
    EXPECT_EQ(to_hex(w.bytes()), c.bytes) << c.value;
    auto bytes = hex(c.bytes);
    WireReader r(bytes);
    auto back = r.read_i64();
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// 300 splits into its low seven bits 0x2C, sent as AC with the continuation bit, and 300 >> 7 = 2,
// sent as 02. The text length 03 counts the UTF-8 bytes of "hé", not its two characters. A false
// option is the single marker 00.
TEST(WirePrimitives, UnsignedVarintsAndFloats) {
  WireWriter w;
  w.write_varint_u64(0);
  w.write_varint_u64(300);
  w.write_varint_u32(std::numeric_limits<uint32_t>::max());
  w.write_varint_u64(std::numeric_limits<uint64_t>::max());
  w.write_f64(1.5);
  w.write_bool(true);
  w.write_text("hé");
  w.write_option(false);
  EXPECT_EQ(
      to_hex(w.bytes()),
      "00 AC 02 FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01 00 00 00 00 00 00 F8 3F 01 03 68 C3 A9 00");

  // The buffer is read back in write order and each read advances the position, so reordering
  // these reads would decode the wrong fields.
  WireReader r(w.bytes());
  EXPECT_EQ(r.read_varint_u64().value(), 0u);
  EXPECT_EQ(r.read_varint_u64().value(), 300u);
  EXPECT_EQ(r.read_varint_u32().value(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(r.read_varint_u64().value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.read_f64().value(), 1.5);
  EXPECT_EQ(r.read_bool().value(), true);
  EXPECT_EQ(r.read_text().value(), "hé");
  EXPECT_EQ(r.read_option().value(), false);
  EXPECT_EQ(r.remaining(), 0u);
}

// A varint may carry zero-valued continuation groups as long as it stays within five bytes for u32
// and ten for u64. 80 00 is a two-byte zero, and nine 80 bytes followed by 01 place the single set
// bit at position 9 × 7 = 63.
TEST(WirePrimitives, OverlongVarintsAreAcceptedWithinTheirLength) {
  auto bytes = hex("80 00 FF FF FF FF 0F 80 80 80 80 80 80 80 80 80 01");
  WireReader r(bytes);
  EXPECT_EQ(r.read_varint_u32().value(), 0u);
  EXPECT_EQ(r.read_varint_u32().value(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(r.read_varint_u64().value(), uint64_t{1} << 63);
}

enum class Read { U32, U64, F64, Bool, Text, Bytes, Option, Char };

TEST(WirePrimitives, MalformedInputFailsWithItsKind) {
  struct Case {
    const char* name;
    Read read;
    const char* bytes;
    Kind kind;
  };
  // The fifth byte of a u32 varint has only 32 - 28 = 4 bits to fill, so 10 sets bit 32 and 8F
  // asks for a sixth byte; likewise the tenth u64 byte holds one bit. A text length of 2^64 - 1 is
  // expected to report end of input. A char is length-prefixed: lengths 0 and 5 and the byte FF
  // give InvalidCharacter, while a length past the input gives EndOfInput.
  const Case cases[] = {
      {"u32 fifth byte 10", Read::U32, "FF FF FF FF 10", Kind::VarintTooLong},
      {"u32 fifth byte with high bit", Read::U32, "FF FF FF FF 8F 01", Kind::VarintTooLong},
      {"u64 tenth byte 02", Read::U64, "FF FF FF FF FF FF FF FF FF 02", Kind::VarintTooLong},
      {"u64 tenth byte with high bit", Read::U64, "FF FF FF FF FF FF FF FF FF 81 00", Kind::VarintTooLong},
      {"varint cut short", Read::U64, "FF FF", Kind::EndOfInput},
      {"empty varint", Read::U32, "", Kind::EndOfInput},
      {"float cut short", Read::F64, "00 00 00 00 00 00 F8", Kind::EndOfInput},
      {"missing boolean", Read::Bool, "", Kind::EndOfInput},
      {"boolean 02", Read::Bool, "02", Kind::InvalidBoolean},
      {"text longer than the rest", Read::Text, "05 61 62", Kind::EndOfInput},
      {"text length near 2^64", Read::Text, "FF FF FF FF FF FF FF FF FF 01 61", Kind::EndOfInput},
      {"text not utf-8", Read::Text, "02 C3 28", Kind::InvalidUtf8},
      {"text with a surrogate", Read::Text, "03 ED A0 80", Kind::InvalidUtf8},
      {"text with an overlong slash", Read::Text, "02 C0 AF", Kind::InvalidUtf8},
      {"byte string cut short", Read::Bytes, "03 FF", Kind::EndOfInput},
      {"missing option marker", Read::Option, "", Kind::EndOfInput},
      {"option marker 02", Read::Option, "02", Kind::InvalidOptionMarker},
      {"char of length 0", Read::Char, "00", Kind::InvalidCharacter},
      {"char of length 5", Read::Char, "05 61 62 63 64 65", Kind::InvalidCharacter},
      {"char not utf-8", Read::Char, "01 FF", Kind::InvalidCharacter},
      {"char cut short", Read::Char, "02 61", Kind::EndOfInput},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    WireReader r(bytes);
    std::optional<WireError> err;
    // Generic so it accepts every reader's result type. It records the error only when the read
    // failed, so a read that unexpectedly succeeds leaves err empty and trips the assertion below.
    auto keep = [&](auto result) {
      if (!result) err = result.error();
    };
    switch (c.read) {
      case Read::U32: keep(r.read_varint_u32()); break;
      case Read::U64: keep(r.read_varint_u64()); break;
      case Read::F64: keep(r.read_f64()); break;
      case Read::Bool: keep(r.read_bool()); break;
      case Read::Text: keep(r.read_text()); break;
      case Read::Bytes: keep(r.read_bytes()); break;
      case Read::Option: keep(r.read_option()); break;
      case Read::Char: keep(r.read_char()); break;
    }
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind(), c.kind) << c.name << ": " << err->display();
  }
}

// Four kinds have fixed messages, and formatting through fmt must give the same text as display().
// For the remaining kinds only a non-empty message is required.
TEST(WirePrimitives, ErrorTexts) {
  EXPECT_EQ(WireError(Kind::EndOfInput).display(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(WireError(Kind::InvalidBoolean).display(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(WireError(Kind::InvalidCharacter).display(), "Found an invalid unicode char");
  EXPECT_EQ(WireError(Kind::InvalidUtf8).display(), "Tried to parse invalid utf-8");
  EXPECT_EQ(fmt::format("{}", WireError(Kind::EndOfInput)), "Hit the end of buffer, expected more data");
  for (auto k : {Kind::VarintTooLong, Kind::InvalidOptionMarker, Kind::Rejected, Kind::TextWriteFailed,
                 Kind::TooDeep}) {
    EXPECT_FALSE(WireError(k).display().empty());
  }
}

// Accepts code points up to U+10FFFF and rejects values above it, overlong forms, truncated
// sequences, lone continuation bytes and the byte FE.
TEST(WirePrimitives, Utf8ValidationMatchesTheStrictRules) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));   // U+1F600
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));      // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));              // lone continuation
  EXPECT_FALSE(is_valid_utf8("\xFE"));
  // Long ASCII runs before and after multi-byte characters.
  EXPECT_TRUE(
      is_valid_utf8("abcdefgh\xF0\x9F\x98\x80"
                    "abcdefghijklmnop\xC3\xA9"));
  // Sixteen ASCII bytes are followed by C3, and then an ASCII '(' where a continuation byte is
  // required. The next case ends mid-sequence after fifteen ASCII bytes.
  EXPECT_FALSE(
      is_valid_utf8("abcdefghijklmnop\xC3"
                    "("));
  EXPECT_FALSE(is_valid_utf8("abcdefghijklmno\xE2\x82"));
}

}  // namespace
}  // namespace va::wire
