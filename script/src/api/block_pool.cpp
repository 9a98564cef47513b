#include "script/src/api/block_pool.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace va::script {

namespace {

// Blocks up to kLargest octets come in classes 16 octets apart; a block of
// class c is always allocated with the class's full size, so any block of
// that class can serve any request of it. Larger blocks go straight to malloc
// with their exact size.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargest = 1024;
constexpr std::size_t kClasses = kLargest / kGranule;
// What one thread keeps at most, per class: enough for a few jobs' states,
// without holding on to the peak of a job that built a large table.
constexpr std::size_t kKeptBytesPerClass = 256 * 1024;

constexpr std::size_t class_of(std::size_t size) {
  return (size + kGranule - 1) / kGranule - 1;
}
constexpr std::size_t class_size(std::size_t c) {
  return (c + 1) * kGranule;
}

struct FreeBlock {
  FreeBlock* next;
};

// Set once the thread's lists are gone (at thread exit): a state closed
// after that gives its blocks straight back to malloc.
thread_local bool lists_gone = false;

struct FreeLists {
  std::array<FreeBlock*, kClasses> heads{};
  std::array<std::size_t, kClasses> counts{};
  ~FreeLists() {
    lists_gone = true;
    for (FreeBlock* b : heads) {
      while (b) {
        FreeBlock* next = b->next;
        std::free(b);
        b = next;
      }
    }
  }
};

FreeLists& lists() {
  thread_local FreeLists l;
  return l;
}

void* take(std::size_t size) {
  if (size > kLargest) return std::malloc(size);
  const std::size_t c = class_of(size);
  if (lists_gone) return std::malloc(class_size(c));
  auto& l = lists();
  if (FreeBlock* b = l.heads[c]) {
    l.heads[c] = b->next;
    --l.counts[c];
    return b;
  }
  return std::malloc(class_size(c));
}

void give_back(void* ptr, std::size_t size) {
  if (ptr == nullptr) return;
  if (size > kLargest) {
    std::free(ptr);
    return;
  }
  const std::size_t c = class_of(size);
  if (lists_gone) {
    std::free(ptr);
    return;
  }
  auto& l = lists();
  if (l.counts[c] * class_size(c) >= kKeptBytesPerClass) {
    std::free(ptr);
    return;
  }
  auto* b = static_cast<FreeBlock*>(ptr);
  b->next = l.heads[c];
  l.heads[c] = b;
  ++l.counts[c];
}

}  // namespace

void* pooled_realloc(void* ptr, std::size_t osize, std::size_t nsize) {
  if (nsize == 0) {
    give_back(ptr, osize);
    return nullptr;
  }
  if (ptr == nullptr) return take(nsize);
  if (osize <= kLargest && nsize <= kLargest && class_of(osize) == class_of(nsize)) return ptr;
  if (osize > kLargest && nsize > kLargest) return std::realloc(ptr, nsize);
  void* fresh = take(nsize);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, std::min(osize, nsize));
  give_back(ptr, osize);
  return fresh;
}

}  // namespace va::script
