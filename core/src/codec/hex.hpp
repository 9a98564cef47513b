// Bytes as hexadecimal digits: lower or upper case, with an optional
// separator between bytes ("0a:ff"), and the single digit of a nibble for
// escapes written one character at a time ("\u001f").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace va::codec {

enum class HexCase : uint8_t { Lower, Upper };

// The digit of the low four bits of `nibble`.
constexpr char hex_digit(unsigned nibble, HexCase letters = HexCase::Lower) {
  return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[nibble & 15];
}

// Two digits per byte, `separator` (when not NUL) between bytes.
std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower,
                       char separator = '\0');
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Lower, char separator = '\0');

}  // namespace va::codec
