// WireWriter: appends the primitives of the binary wire encoding to one
// growable buffer. Varints are written in their shortest form, signed
// integers zigzag-encoded, floats as 8 little-endian bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace va::wire {

using Bytes = std::vector<uint8_t>;

// Zigzag mapping of signed to unsigned: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4.
constexpr uint64_t zigzag_encode(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t zigzag_decode(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void write_u8(uint8_t v) { buf_.push_back(v); }
  void write_varint_u64(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void write_varint_u32(uint32_t v) { write_varint_u64(v); }
  void write_i64(int64_t v) { write_varint_u64(zigzag_encode(v)); }
  void write_f64(double v);
  void write_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void write_text(std::string_view text) { write_bytes(text); }
  void write_bytes(std::string_view bytes) {
    write_varint_u64(bytes.size());
    append(bytes);
  }
  void write_bytes(std::span<const uint8_t> bytes) {
    write_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The marker of an optional value; the value follows when present.
  void write_option(bool present) { buf_.push_back(present ? 1 : 0); }
  void write_count(std::size_t count) { write_varint_u64(count); }
  // An enumeration's variant index: every index of this protocol is below 128.
  void write_index(uint32_t index) { write_varint_u32(index); }
  // A character given as its UTF-8 bytes (1 to 4 of them).
  void write_char(std::string_view utf8) { write_bytes(utf8); }
  void append(std::string_view raw) { buf_.insert(buf_.end(), raw.begin(), raw.end()); }
  void append(std::span<const uint8_t> raw) { buf_.insert(buf_.end(), raw.begin(), raw.end()); }

  std::size_t size() const { return buf_.size(); }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

}  // namespace va::wire
