// The standard libraries of a job's state, with what would let a script
// reach past the script API removed or made safe: no debug library, no
// native modules, no binary chunks, no os.exit, os.execute or io.popen, and
// no resuming of the coroutines the host drives.
#pragma once

#include <lua.hpp>

namespace va::script {

// Opens base (with coroutine), table, io, os, string, math and package and
// applies the restrictions. Protected context.
void open_sandboxed_libs(lua_State* L);

}  // namespace va::script
