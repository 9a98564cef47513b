/*
 * Stamps the version and variant bits onto the caller's bytes.
 */
#include "core/src/codec/uuid.hpp"

#include "core/src/codec/hex.hpp"

namespace va::codec {

std::string uuid_v4_text(std::array<std::byte, 16> bytes) {
  // The high nibble becomes 4; the next line forces the top two bits to binary 10.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto b = std::to_integer<unsigned>(bytes[i]);
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
  return out;
}

}  // namespace va::codec
