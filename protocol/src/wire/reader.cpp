/*
 * Out-of-line reads of WireReader: multi-byte varints, little-endian doubles, the one-byte boolean
 * and option markers, and characters longer than the inline ASCII case. Each read advances pos_
 * past what it took and fails with EndOfInput when the bytes run out.
 */
#include "protocol/src/wire/reader.hpp"

#include "core/src/value/utf8.hpp"

#include <bit>
#include <cstring>

namespace va::wire {

bool is_valid_utf8(std::string_view text) {
  return va::is_valid_utf8(text);
}

Result<uint32_t> WireReader::read_varint_u32() {
  uint32_t v = 0;
  // Seven bits per byte, lowest group first, with a set high bit meaning more bytes follow: bytes
  // 0xAC 0x02 give 0x2C | 2 << 7 = 300. The fifth byte holds bits 28 to 31, so any value above
  // 0x0F there would overflow.
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= size_) return std::unexpected(WireError::Kind::EndOfInput);
    uint8_t b = data_[pos_++];
    if (i == 4 && b > 0x0F) return std::unexpected(WireError::Kind::VarintTooLong);
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(WireError::Kind::VarintTooLong);  // not reached: the fifth byte ends it
}

Result<uint64_t> WireReader::read_long_varint_u64() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= size_) return std::unexpected(WireError::Kind::EndOfInput);
    uint8_t b = data_[pos_++];
    // The tenth byte holds only bit 63, so anything above 0x01 would overflow 64 bits.
    if (i == 9 && b > 0x01) return std::unexpected(WireError::Kind::VarintTooLong);
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(WireError::Kind::VarintTooLong);  // not reached: the tenth byte ends it
}

Result<double> WireReader::read_f64() {
  if (remaining() < 8) return std::unexpected(WireError::Kind::EndOfInput);
  uint64_t bits = 0;
  // Little-endian: the first byte is the lowest.
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

Result<bool> WireReader::read_bool() {
  if (pos_ >= size_) return std::unexpected(WireError::Kind::EndOfInput);
  uint8_t b = data_[pos_++];
  if (b > 1) return std::unexpected(WireError::Kind::InvalidBoolean);
  return b == 1;
}

Result<bool> WireReader::read_option() {
  if (pos_ >= size_) return std::unexpected(WireError::Kind::EndOfInput);
  uint8_t b = data_[pos_++];
  if (b > 1) return std::unexpected(WireError::Kind::InvalidOptionMarker);
  return b == 1;
}

Result<std::string_view> WireReader::read_long_char() {
  auto len = read_varint_u64();
  if (!len) return std::unexpected(len.error());
  // A UTF-8 character takes one to four bytes, and the length is checked before any bytes are
  // taken.
  if (*len == 0 || *len > 4) return std::unexpected(WireError::Kind::InvalidCharacter);
  if (*len > remaining()) return std::unexpected(WireError::Kind::EndOfInput);
  std::string_view out(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(*len));
  pos_ += static_cast<std::size_t>(*len);
  if (!is_valid_utf8(out)) return std::unexpected(WireError::Kind::InvalidCharacter);
  return out;
}

}  // namespace va::wire
