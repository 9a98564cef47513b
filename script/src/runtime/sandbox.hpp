// The standard libraries of a job's state, with what would let a script
// reach past the script API removed or made safe: no debug library, no
// native modules, no binary chunks, no os.exit, os.execute or io.popen, and
// no resuming of the coroutines the host drives.
#pragma once

#include <lua.hpp>

#include "script/src/api/lazy_globals.hpp"

namespace va::script {

// Opens base (with coroutine), table, string and package and applies the
// restrictions. Protected context.
void open_sandboxed_libs(lua_State* L);

// Adds io, os and math, with their restrictions, to `lazy`: a state opens
// each on its first use (or `require`).
void add_sandboxed_lazy_libs(LazyGlobals& lazy);

}  // namespace va::script
