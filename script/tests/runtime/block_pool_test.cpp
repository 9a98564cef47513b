// The block pool behind job states: contents survive every move between size
// classes and to and from the large blocks, and a freed block serves the next
// request of its class on the same thread.
#include "script/src/api/block_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace va::script {
namespace {

void fill(void* p, std::size_t n, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, uint8_t seed) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

TEST(BlockPool, ReallocKeepsContentsAcrossClassesAndLargeBlocks) {
  // Each step grows or shrinks the same block: within a class, to the next
  // class, from pooled to large and back, and large to large.
  const std::vector<std::size_t> sizes{1,    8,    16,   17,   31,   200, 1024, 1025,
                                       4000, 9000, 2048, 1024, 1000, 40,  15,   3};
  std::size_t size = sizes.front();
  void* p = pooled_realloc(nullptr, 0, size);
  ASSERT_NE(p, nullptr);
  fill(p, size, 11);
  for (std::size_t next : sizes) {
    p = pooled_realloc(p, size, next);
    ASSERT_NE(p, nullptr);
    const std::size_t kept = std::min(size, next);
    EXPECT_TRUE(holds(p, kept, 11)) << size << " -> " << next;
    // The whole new size is usable: write all of it (the sanitizer build
    // catches a block smaller than asked for).
    fill(p, next, 11);
    size = next;
  }
  EXPECT_EQ(pooled_realloc(p, size, 0), nullptr);
}

TEST(BlockPool, AFreedBlockServesTheNextRequestOfItsClass) {
  void* a = pooled_realloc(nullptr, 0, 40);
  pooled_realloc(a, 40, 0);
  void* b = pooled_realloc(nullptr, 0, 33);  // same class of 48 octets
  EXPECT_EQ(a, b);
  fill(b, 48, 3);
  EXPECT_TRUE(holds(b, 48, 3));
  pooled_realloc(b, 33, 0);
  // Many blocks at once: every one distinct and usable.
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) {
    blocks.push_back(pooled_realloc(nullptr, 0, 24));
    std::memset(blocks.back(), i & 0xff, 24);
  }
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(static_cast<uint8_t*>(blocks[i])[23], i & 0xff);
  for (void* p : blocks) pooled_realloc(p, 24, 0);
}

}  // namespace
}  // namespace va::script
