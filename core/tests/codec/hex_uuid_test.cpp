// Hexadecimal text in both cases and with separators, and the UUID text:
// version and variant bits forced, every other bit kept.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/src/codec/hex.hpp"
#include "core/src/codec/uuid.hpp"

namespace va::codec {
namespace {

// Each case gives the bytes, the letter case and the separator. A '\0' separator puts nothing
// between digits, and a lone byte gets no separator at all, as the "00" case shows.
TEST(Hex, CasesAndSeparators) {
  struct Case {
    std::string_view bytes;
    HexCase letters;
    char separator;
    const char* text;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, HexCase::Lower, '\0', ""},
      {""sv, HexCase::Upper, ':', ""},
      {"\x00"sv, HexCase::Lower, ':', "00"},
      {"\x00\x0f\xa5\xff"sv, HexCase::Lower, '\0', "000fa5ff"},
      {"\x00\x0f\xa5\xff"sv, HexCase::Upper, '\0', "000FA5FF"},
      {"\x00\x0f\xa5\xff"sv, HexCase::Lower, ':', "00:0f:a5:ff"},
      {"\x00\x0f\xa5\xff"sv, HexCase::Upper, ':', "00:0F:A5:FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes, c.letters, c.separator), c.text) << c.text;
  }
  // Called with the bytes alone, hex_encode writes lowercase digits with no separator.
  const std::array<uint8_t, 3> raw{0xde, 0xad, 0x01};
  EXPECT_EQ(hex_encode(raw), "dead01");
  EXPECT_EQ(hex_digit(0x1f), 'f');  // only the low four bits count
  EXPECT_EQ(hex_digit(10, HexCase::Upper), 'A');
}

// Byte 6 keeps its low four bits under a forced 4, and byte 8 keeps its low six bits under forced
// top bits 10. So in the counting case 0x66 becomes 0x46 while 0x88 stays, and all-ones gives 4f
// and bf.
TEST(Uuid, VersionAndVariantBitsOnly) {
  std::array<std::byte, 16> zeros{};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::byte, 16> ones;
  ones.fill(std::byte{0xff});
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::byte, 16> counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::byte(i * 0x11);
  EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace va::codec
