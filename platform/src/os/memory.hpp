// Handing memory back to the system: after a large piece of work has freed
// what it used, the allocator may keep the freed pages mapped; this returns
// what it can of them, so that the process's resident size falls again.
#pragma once

namespace va::platform {

// Returns the allocator's free memory to the system where the allocator
// allows it; does nothing elsewhere. Takes time in proportion to the heap:
// call it after large jobs, not after every small one.
void release_free_memory();

}  // namespace va::platform
