// Helpers for the wire tests: hex text to bytes and back, and equality of
// packets through their plain diagnostic form and their bytes (values have
// no equality of their own).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/packet.hpp"

namespace va::wire::test {

inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

// Encodes, decodes and checks that the packet came back the same: the same
// plain diagnostic text and the same bytes when written again.
inline void expect_round_trip(const Packet& packet) {
  auto bytes = encode_packet(packet);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto back = decode_packet(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display() << " for " << debug(packet, DebugMode::Plain);
  EXPECT_EQ(debug(*back, DebugMode::Plain), debug(packet, DebugMode::Plain));
  auto again = encode_packet(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_hex(*again), to_hex(*bytes)) << debug(packet, DebugMode::Plain);
}

}  // namespace va::wire::test
