// The length-framed JSON packets that scripts exchange over TCP and TLS: a
// 4-byte big-endian body length, then one JSON value as compact UTF-8 text.
// Readers refuse lengths above kMaxPacketLength before reading the body;
// writers apply no limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/value/value.hpp"

namespace va::script::net_binding {

inline constexpr uint32_t kMaxPacketLength = 511999;
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

inline uint32_t packet_length(const std::array<unsigned char, 4>& head) {
  return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
}

// The refusal text for a length a reader does not accept.
inline std::optional<std::string> check_packet_length(uint32_t length) {
  if (length > kMaxPacketLength) return "JSON packet size too large: " + std::to_string(length);
  return std::nullopt;
}

inline void put_packet_length(std::string& frame) {
  const auto n = static_cast<uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
}

// The whole frame of `value`: length bytes and body.
inline std::string encode_packet(const Value& value) {
  std::string frame(4, '\0');
  frame.reserve(4 + 128);
  value.write_json(frame);
  put_packet_length(frame);
  return frame;
}

// As encode_packet, asking `room` before the frame grows; false once it
// refuses or ends the writing.
inline bool encode_packet(const Value& value, std::string& frame, Value::JsonRoom& room) {
  frame.assign(4, '\0');
  if (!value.write_json(frame, room)) return false;
  put_packet_length(frame);
  return true;
}

}  // namespace va::script::net_binding
