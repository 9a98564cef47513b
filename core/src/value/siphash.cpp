/*
 * Keyed SipHash-1-3 over a byte stream. Every write gathers bytes into little-endian 64-bit blocks
 * and compresses each whole block with one round, while up to seven pending bytes wait in tail_.
 * finish works on copies of the state, so writing may go on after it, and the digest does not
 * depend on the host's byte order.
 */
#include "core/src/value/siphash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace va {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

// The standard SipHash initialisation words, each XORed with one half of the key.
SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The first `n` (< 8) bytes at `p` as a little-endian number.
uint64_t load_le_partial(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (ntail_ != 0) {
    // Top up the pending partial block first.
    const std::size_t fill = std::min<std::size_t>(8 - ntail_, n);
    // New bytes go above the ntail_ pending ones. With 3 pending and 10 written, fill is 5, the
    // block completes, and the loop and tail take the other 5.
    tail_ |= load_le_partial(p, fill) << (8 * ntail_);
    ntail_ += uint32_t(fill);
    p += fill;
    n -= fill;
    if (ntail_ < 8) return;
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  for (; n >= 8; n -= 8, p += 8) compress(load_le64(p));
  if (n != 0) {
    tail_ = load_le_partial(p, n);
    ntail_ = uint32_t(n);
  }
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u8(uint8_t v) {
  length_ += 1;
  tail_ |= uint64_t{v} << (8 * ntail_);
  if (++ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write_u32_le(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  write(std::span<const uint8_t>(b, 4));
}

void SipHasher13::write_u64_le(uint64_t v) {
  // The most frequent write of a value feed: one whole block, however the
  // pending bytes are aligned.
  length_ += 8;
  if (ntail_ == 0) {
    compress(v);
  } else {
    // The block is the pending bytes plus the low 8 - ntail_ bytes of v. The top ntail_ bytes of v
    // become the new tail, so ntail_ is unchanged, and because it is nonzero here the shifts stay
    // below 64.
    compress(tail_ | (v << (8 * ntail_)));
    tail_ = v >> (64 - 8 * ntail_);
  }
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The final block puts the low byte of the total length in its top byte, above the at most seven
  // pending bytes.
  const uint64_t last = ((length_ & 0xff) << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace va
