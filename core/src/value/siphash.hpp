// SipHash-1-3 (one compression round per block, three finalisation rounds),
// the hasher behind value digests. Feeds are written straight into it, without
// intermediate buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace va {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(uint8_t v);
  void write_u32_le(uint32_t v);
  void write_u64_le(uint64_t v);
  // The digest of everything written so far; the hasher may keep being fed.
  uint64_t finish() const;

 private:
  void compress(uint64_t block);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  uint32_t ntail_ = 0;   // number of pending bytes (0..7)
  uint64_t length_ = 0;  // total bytes written
};

}  // namespace va
