// WireReader: consumes the primitives of the binary wire encoding from a
// borrowed byte slice. Each read either consumes one primitive or fails with
// a WireError; lengths are checked against the bytes left before anything is
// taken, so a hostile length never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "protocol/src/wire/error.hpp"

namespace va::wire {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> input) : data_(input.data()), size_(input.size()) {}
  explicit WireReader(std::string_view input)
      : data_(reinterpret_cast<const uint8_t*>(input.data())), size_(input.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }

  Result<uint8_t> read_u8() {
    if (pos_ >= size_) return std::unexpected(WireError::Kind::EndOfInput);
    return data_[pos_++];
  }
  Result<uint32_t> read_varint_u32();
  Result<uint64_t> read_varint_u64() {
    // The one-byte form is by far the most common: counts, lengths, small ids.
    if (pos_ < size_ && data_[pos_] < 0x80) return data_[pos_++];
    return read_long_varint_u64();
  }
  Result<int64_t> read_i64() {
    auto u = read_varint_u64();
    if (!u) return std::unexpected(u.error());
    return static_cast<int64_t>((*u >> 1) ^ (0 - (*u & 1)));
  }
  Result<double> read_f64();
  Result<bool> read_bool();
  // A text, checked to be UTF-8; the view borrows the input.
  Result<std::string_view> read_text() {
    auto bytes = read_bytes();
    if (bytes && !va::is_valid_utf8(*bytes)) return std::unexpected(WireError::Kind::InvalidUtf8);
    return bytes;
  }
  // A byte string or a sequence of 8-bit values; the view borrows the input.
  // Inline, as read_text: both sit in the inner loop of every decode.
  Result<std::string_view> read_bytes() {
    auto len = read_varint_u64();
    if (!len) return std::unexpected(len.error());
    if (*len > remaining()) return std::unexpected(WireError::Kind::EndOfInput);
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }
  // The marker of an optional value: true when the value follows.
  Result<bool> read_option();
  Result<uint64_t> read_count() { return read_varint_u64(); }
  Result<uint32_t> read_index() { return read_varint_u32(); }
  // A character: a length of 1 to 4, then that many UTF-8 bytes holding at
  // least one character. The view holds all of the bytes.
  Result<std::string_view> read_char() {
    // The common case, one ASCII byte (every tag of a Value), needs no check.
    if (size_ - pos_ >= 2 && data_[pos_] == 1 && data_[pos_ + 1] < 0x80) {
      pos_ += 2;
      return std::string_view(reinterpret_cast<const char*>(data_ + pos_ - 1), 1);
    }
    return read_long_char();
  }
  // `n` raw bytes (the octets of an address, say).
  Result<std::span<const uint8_t>> read_raw(std::size_t n) {
    if (n > remaining()) return std::unexpected(WireError::Kind::EndOfInput);
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  Result<uint64_t> read_long_varint_u64();
  Result<std::string_view> read_long_char();

  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace va::wire
