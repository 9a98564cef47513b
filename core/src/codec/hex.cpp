/*
 * Writes each byte as two hex digits, high nibble first, with the separator only between bytes,
 * never leading or trailing.
 */
#include "core/src/codec/hex.hpp"

namespace va::codec {

std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters, char separator) {
  std::string out;
  // The separator adds one character per byte at most: three bytes with ':' become eight
  // characters.
  out.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && separator != '\0') out += separator;
    out += hex_digit(bytes[i] >> 4, letters);
    out += hex_digit(bytes[i], letters);
  }
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters, char separator) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), letters,
                    separator);
}

}  // namespace va::codec
