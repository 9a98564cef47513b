// The standard functions whose own checks a script's numbers can get past,
// replaced by ones that check them in wide arithmetic, and the ones that
// could hold the script thread for minutes in a single call, bounded.
//
// The library computes counts and positions from a script's numbers in
// `int` and, in places, relies on the overflow of that arithmetic to refuse
// a range; a compiler is free to drop such a check (the build of the system
// library we link does), after which `unpack` pushes past the end of the
// stack. Each replacement reads its arguments as the library does (numbers
// truncated to `int` the way luaL_checkint does) and gives the library's
// results for every range it accepts.
#pragma once

#include <lua.hpp>

namespace va::script {

// Replaces, in the open base, table and string libraries: unpack (a range
// whose count does not fit, or that the stack cannot hold, fails with "too
// many results to unpack"), table.insert (Lua 5.1's, its moves looking at
// the job's stop), table.sort (Lua 5.1's quicksort, calling the comparison
// itself so that it costs the library's C levels, and looking at the job's
// stop between comparisons that run no Lua code) and string.rep (a repeat
// of an empty text, or none, costs nothing; a result larger than the job may
// ever hold fails at once with the memory error). Protected context.
void install_library_bounds(lua_State* L);

// Replaces math.random in the math table at the top of the stack: its
// interval is counted in floating point, so no interval gives a number
// outside it. Protected context.
void install_math_bounds(lua_State* L);

}  // namespace va::script
