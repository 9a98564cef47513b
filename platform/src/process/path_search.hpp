// The PATH search that a start and a look-up share, so that both try the
// same files in the same order and stop at the same errors.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

namespace va::platform::detail {

// The paths a start tries, in its order: the name itself when it has a
// slash, else the name in each folder of PATH (an empty folder is the working
// folder). Made before the child starts: the child may not allocate.
std::vector<std::string> path_candidates(const std::string& name);

// Whether a failed load of one candidate lets the search go on to the next,
// as a PATH search by the C library does. Plain code: the child of a start
// calls it while it shares the agent's memory.
constexpr bool search_goes_on(long error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
    case EACCES: return true;
    default: return false;
  }
}

}  // namespace va::platform::detail
