/*
 * Encodes bytes as padded base64 and decodes it back, accepting only the one canonical text for
 * each byte string and reporting the offset of the first bad character. Both directions share one
 * alphabet and a 256-entry reverse table built from it at compile time.
 */
#include "core/src/codec/base64.hpp"

#include <array>

namespace va::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every byte value to its 6-bit index, or -1 for anything outside the alphabet, '=' included.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string at(std::string_view what, std::size_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte yields two characters and "==", two yield three and "="; a single 0xFF gives
  // "/w==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  // Only padded text is accepted, so the length must be a multiple of four; empty text decodes to
  // an empty vector.
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(text.size()));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the final quartet; an '=' anywhere earlier fails below as
    // invalid padding.
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padded positions add zero bits, so the kept bytes stay at bits 23..16 and 15..8.
      if (j >= 4 - pad) {
        n <<= 6;
        continue;
      }
      int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) {
        if (c == '=') return std::unexpected(at("Invalid padding", i + j));
        return std::unexpected(at("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)), i + j));
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, so each text has one form.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      // The offset is that of the last real symbol, whose low bits were set: "QR==" fails at i+1.
      return std::unexpected(at("Invalid last symbol", i + 3 - pad));
    }
    // Each '=' drops one byte: pad 0 keeps three, 1 keeps two, 2 keeps one.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace va::codec
