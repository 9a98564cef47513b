// Small helpers shared by the device modules for the second half of a
// suspending call: a completion that raises a failure.
#pragma once

#include <lua.hpp>

#include <string>

#include "script/src/api/host.hpp"

namespace va::script {

// Raises `cause` as the failure of the function `name`.
inline Completion raise_completion(std::string cause, std::string name) {
  return [cause = std::move(cause), name = std::move(name)](lua_State* L) -> int {
    raise_host_error(L, cause, name);
  };
}

}  // namespace va::script
