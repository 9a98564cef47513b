// WireWriter: appends the primitives of the binary wire encoding to one
// growable buffer. Varints are written in their shortest form, signed
// integers zigzag-encoded, floats as 8 little-endian bytes.
//
// A writer may be given a limit, so that an encoding that can never be sent
// stops costing memory as soon as it is known to be too large. Appends of
// texts and byte strings are checked as they come; the small fixed-size
// writes are not (a check on every byte would cost the common case), so the
// encoders ask within_limit() between the items of every container and once
// at the end, and the output passes the limit by a few bytes at most before
// they stop. A counting writer keeps (almost) no bytes at all and only adds
// up how many would have been written.
#pragma once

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

  // A writer that refuses any append past `limit` bytes; within_limit()
  // says when its output has passed the limit.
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
  void append(std::string_view raw) {
    if (room(raw.size())) buf_.insert(buf_.end(), raw.begin(), raw.end());
  }
  void append(std::span<const uint8_t> raw) {
    if (room(raw.size())) buf_.insert(buf_.end(), raw.begin(), raw.end());
  }

  // Bytes written (or counted) so far.
  std::size_t size() const { return buf_.size() + counted_; }
  // False once the output passed the limit, or a counting writer gave up:
  // the bytes are then incomplete, and the encoder stops. Encoders ask
  // between the items of a container and at the end.
  bool within_limit() { return buf_.size() <= limit_ || over_limit(); }
  // True once within_limit() said false or an append was refused.
  bool exceeded() const { return exceeded_; }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  bool room(std::size_t n) { return buf_.size() + n <= limit_ || refuse(n); }
  // The rare path of room(): counts, or refuses for good. Always false.
  bool refuse(std::size_t n);
  // The rare path of within_limit(): a counting writer counts what it holds
  // and drops it; any other writer is past its limit for good.
  bool over_limit();

  Bytes buf_;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t counted_ = 0;
  std::size_t writes_ = 0;
  std::size_t max_writes_ = 0;
  bool counting_ = false;
  bool exceeded_ = false;
};

}  // namespace va::wire
