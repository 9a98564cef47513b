// The child of a start, made with the agent's memory shared (no copy of the
// page tables, no allocator lock): it runs on a stack of its own beside the
// agent's threads until the program is loaded, so it may only make system
// calls, and everything it reads must stay as it is until it has left the
// agent's memory (the word given as `in_memory` is cleared by the kernel at
// that moment: at the load, or at its end).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace va::platform::detail {

// Everything the child reads, made before it starts.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The paths to try in turn: the program itself when its name has a slash,
  // else the name in each folder of PATH.
  char* const* candidates = nullptr;
  std::size_t candidate_count = 0;
  bool new_session = false;
  int out = -1;
  int err = -1;
  int status = -1;  // the write end of the start's pipe
  // Where the child writes the index of the candidate it tries next, so that
  // a start its disk holds is charged to that candidate's disk.
  std::uint32_t* trying = nullptr;
  // Given instead of the search's last error when every candidate failed in
  // a way that lets the search go on (0: none): the list was cut before a
  // candidate that may not be tried.
  int past_last = 0;
};

// Starts the child on `stack` (`size` bytes, the lowest address given) and
// returns at once: the child's id (its process descriptor in `pidfd`,
// close-on-exec), or minus the error of the clone. `in_memory` must hold a
// non-zero value; the kernel writes 0 there once the child no longer uses
// the agent's memory. Signals must be blocked in the calling thread. Made
// with clone3, or with clone where clone3 is refused (a seccomp filter that
// answers it with ENOSYS, an older kernel): the same child either way.
pid_t clone_child(const ChildPlan& plan, void* stack, std::size_t size, std::uint32_t* in_memory, int* pidfd);

}  // namespace va::platform::detail
