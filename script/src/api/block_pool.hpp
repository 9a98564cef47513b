// `pooled_realloc`: the memory behind every job's Lua state. A job builds and
// drops thousands of small blocks (strings, tables, closures) and the next
// job on the same thread wants the same sizes again, so freed small blocks
// wait in per-thread lists by size class instead of going back to malloc.
// It follows the Lua allocator's contract (the caller always gives the old
// size) and knows nothing of budgets: the job's accounting is a separate step
// in front of it (`job_alloc`).
#pragma once

#include <cstddef>

namespace va::script {

// As a Lua allocator without the user data: nsize 0 frees `ptr` (of `osize`
// octets) and gives nullptr; otherwise the block of `nsize` octets holding the
// old contents, or nullptr when memory is out (then `ptr` stays valid).
void* pooled_realloc(void* ptr, std::size_t osize, std::size_t nsize);

}  // namespace va::script
