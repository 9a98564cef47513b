// WireWriter: appends the primitives of the binary wire encoding to one
// growable buffer. Varints are written in their shortest form, signed
// integers zigzag-encoded, floats as 8 little-endian bytes.
//
// A writer may be given a limit: the write that would take its output past
// the limit is refused, and so is every later one, so that an encoding that
// can never be sent stops costing memory as soon as it is known to be too
// large (exceeded() then says the bytes are incomplete). A counting writer
// keeps no bytes at all and only adds up how many would have been written.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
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

  // A writer whose output never passes `limit` bytes.
  static WireWriter limited(std::size_t limit, std::size_t reserve = 0) {
    WireWriter w(reserve < limit ? reserve : limit);
    w.limit_ = limit;
    return w;
  }
  // A writer that keeps nothing and counts the bytes written. It gives up
  // (exceeded()) after `max_writes` writes, so that measuring a value whose
  // parts are shared many times over stays cheap; size() is then a lower bound.
  static WireWriter counting(std::size_t max_writes) {
    WireWriter w;
    w.limit_ = 0;
    w.counting_ = true;
    w.max_writes_ = max_writes;
    return w;
  }

  void write_u8(uint8_t v) {
    if (room(1)) buf_.push_back(v);
  }
  void write_varint_u64(uint64_t v) {
    if (v < 0x80) return write_u8(static_cast<uint8_t>(v));
    // The length first, so that a varint is written whole or not at all.
    const std::size_t n = (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
    if (!room(n)) return;
    while (v >= 0x80) {
      buf_.push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void write_varint_u32(uint32_t v) { write_varint_u64(v); }
  void write_i64(int64_t v) { write_varint_u64(zigzag_encode(v)); }
  void write_f64(double v);
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  void write_text(std::string_view text) { write_bytes(text); }
  void write_bytes(std::string_view bytes) {
    write_varint_u64(bytes.size());
    append(bytes);
  }
  void write_bytes(std::span<const uint8_t> bytes) {
    write_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The marker of an optional value; the value follows when present.
  void write_option(bool present) { write_u8(present ? 1 : 0); }
  void write_count(std::size_t count) { write_varint_u64(count); }
  // An enumeration's variant index: every index of this protocol is below 128.
  void write_index(uint32_t index) { write_varint_u32(index); }
  // A character given as its UTF-8 bytes (1 to 4 of them).
  void write_char(std::string_view utf8) { write_bytes(utf8); }
  void append(std::string_view raw) {
    if (room(raw.size())) buf_.insert(buf_.end(), raw.begin(), raw.end());
  }
  void append(std::span<const uint8_t> raw) {
    if (room(raw.size())) buf_.insert(buf_.end(), raw.begin(), raw.end());
  }

  // Bytes written (or counted) so far.
  std::size_t size() const { return buf_.size() + counted_; }
  // True once a write was refused: the limit was reached, or a counting
  // writer gave up. The bytes are then incomplete.
  bool exceeded() const { return exceeded_; }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  bool room(std::size_t n) { return buf_.size() + n <= limit_ || refuse(n); }
  // The rare path of room(): counts, or refuses for good. Always false.
  bool refuse(std::size_t n);

  Bytes buf_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t counted_ = 0;
  std::size_t writes_ = 0;
  std::size_t max_writes_ = 0;
  bool counting_ = false;
  bool exceeded_ = false;
};

}  // namespace va::wire
