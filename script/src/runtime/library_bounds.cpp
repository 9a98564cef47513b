#include "script/src/runtime/library_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "script/src/api/host.hpp"

namespace va::script {

namespace {

// A number argument as luaL_checkint reads it: the library truncates it to
// lua_Integer, and the cut to `int` keeps the low 32 bits, so that every
// number the library reads as some int is read as the same int here.
int check_int(lua_State* L, int arg) {
  return static_cast<int>(luaL_checkinteger(L, arg));
}

int opt_int(lua_State* L, int arg, int fallback) {
  return static_cast<int>(luaL_optinteger(L, arg, fallback));
}

// #t as the table library reads it.
int length_of(lua_State* L, int arg) {
  return static_cast<int>(lua_objlen(L, arg));
}

// unpack(t [, i [, j]]): the count j - i + 1 in 64 bits, where in `int` it
// wraps for ranges such as -2^31 .. 2^31 - 1 and lets the pushes run past
// the stack.
int bounded_unpack(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int first = opt_int(L, 2, 1);
  const int last = lua_isnoneornil(L, 3) ? length_of(L, 1) : check_int(L, 3);
  if (first > last) return 0;
  const std::int64_t count = std::int64_t{last} - first + 1;
  if (count > std::numeric_limits<int>::max() || !lua_checkstack(L, static_cast<int>(count))) {
    return luaL_error(L, "too many results to unpack");
  }
  // Stops at `last` before stepping past it: `last` may be the largest int.
  for (int i = first;; ++i) {
    lua_rawgeti(L, 1, i);
    if (i == last) break;
  }
  return static_cast<int>(count);
}

// table.insert(t, [pos,] value): a position outside 1 .. #t + 1 is refused.
// The library takes any position and moves every slot between it and the
// end up by one, 2^31 of them for table.insert({}, -2^31, v), all in one
// call.
int bounded_insert(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const std::int64_t end = std::int64_t{length_of(L, 1)} + 1;  // the first empty slot
  std::int64_t pos = end;
  switch (lua_gettop(L)) {
    case 2: break;
    case 3:
      pos = check_int(L, 2);
      luaL_argcheck(L, 1 <= pos && pos <= end, 2, "position out of bounds");
      break;
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  for (std::int64_t i = end; i > pos; --i) {
    lua_rawgeti(L, 1, static_cast<int>(i - 1));
    lua_rawseti(L, 1, static_cast<int>(i));
  }
  lua_rawseti(L, 1, static_cast<int>(pos));  // the value, at the top
  return 0;
}

// Comparisons by the default order between two looks at the job's stop
// when both sides are numbers or short texts (a few microseconds each at
// most). Any other comparison (a long text, a metamethod, a C function)
// looks at the stop itself: it may take long.
constexpr unsigned kQuickComparisonsPerLook = 256;
constexpr std::size_t kShortText = 4096;

bool quick_to_compare(lua_State* L) {
  const int a = lua_type(L, 1);
  const int b = lua_type(L, 2);
  if (a == LUA_TNUMBER && b == LUA_TNUMBER) return true;
  return a == LUA_TSTRING && b == LUA_TSTRING && lua_objlen(L, 1) < kShortText &&
         lua_objlen(L, 2) < kShortText;
}

// The comparison the library's sort is given when the script gives none, or
// gives a C function: such comparisons run no Lua instruction, so the job's
// deadline hook never sees them, and a sort can make billions of them (the
// library's quicksort goes quadratic on crafted input) or spend a long time
// in each (texts of megabytes). Upvalue 1: the script's comparison or nil.
int checked_less(lua_State* L) {
  thread_local unsigned quick_ones = 0;  // the script thread's, across sorts
  const bool by_order = lua_isnil(L, lua_upvalueindex(1));
  if (!by_order || !quick_to_compare(L) || ++quick_ones % kQuickComparisonsPerLook == 0) {
    stop_if_due(L);
  }
  if (by_order) {
    lua_pushboolean(L, lua_lessthan(L, 1, 2));
    return 1;
  }
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

// Lists up to this length, of numbers or of short texts, go to the
// library's sort by the default order as they are: whatever their order,
// such a sort takes milliseconds at most, and most sorts are of this kind.
// Going through checked_less costs a C call a comparison (a sort about two
// and a half times as long).
constexpr int kQuickSortLength = 4096;

bool quick_to_sort(lua_State* L) {
  const int n = length_of(L, 1);
  if (n > kQuickSortLength) return false;
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    const int type = lua_type(L, -1);
    const bool quick = type == LUA_TNUMBER || (type == LUA_TSTRING && lua_objlen(L, -1) < kShortText);
    lua_pop(L, 1);
    if (!quick) return false;
  }
  return true;
}

// table.sort(t [, comp]), upvalue 1: the library's sort. A comparison in
// Lua runs instructions, which the deadline hook sees: it goes to the
// library as it is.
int bounded_sort(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  if (lua_iscfunction(L, 2) || (lua_isnil(L, 2) && !quick_to_sort(L))) {
    lua_pushcclosure(L, checked_less, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 0);
  return 0;
}

// string.rep(s, n), upvalue 1: the library's. Its loop counts n down one
// append at a time, also when s is empty: 2^31 - 1 empty appends take
// seconds and make nothing. A result larger than the job may ever hold would
// grow until the job's memory ran out; its size, counted first in the width
// of sizes, fails at once with the memory error. Any other goes to the
// library, whose growth in small pieces lets the collector free the job's
// garbage as it goes.
int bounded_rep(lua_State* L) {
  std::size_t len = 0;
  luaL_checklstring(L, 1, &len);
  const int n = check_int(L, 2);
  if (len == 0 || n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const auto times = static_cast<std::size_t>(n);
  JobContext& job = job_of(L);
  if (len > std::min(job.memory_limit, job.memory_total) / times) {
    job.memory_refused = true;
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

// math.random([m [, n]]): the library's draw (the C library's rand, which
// math.randomseed seeds), with the interval's size n - m + 1 counted in
// floating point: in `int` it wraps for wide intervals, and the result
// falls outside them.
int bounded_random(lua_State* L) {
  const lua_Number r = static_cast<lua_Number>(std::rand() % RAND_MAX) / static_cast<lua_Number>(RAND_MAX);
  switch (lua_gettop(L)) {
    case 0: lua_pushnumber(L, r); break;
    case 1: {
      const int upper = check_int(L, 1);
      luaL_argcheck(L, 1 <= upper, 1, "interval is empty");
      lua_pushnumber(L, std::floor(r * upper) + 1);
      break;
    }
    case 2: {
      const int lower = check_int(L, 1);
      const int upper = check_int(L, 2);
      luaL_argcheck(L, lower <= upper, 2, "interval is empty");
      const lua_Number size = static_cast<lua_Number>(upper) - lower + 1;
      lua_pushnumber(L, std::floor(r * size) + lower);
      break;
    }
    default: return luaL_error(L, "wrong number of arguments");
  }
  return 1;
}

// Sets table[name] (the table at the top) to `fn`, with the entry it
// replaces as upvalue 1 when `wraps`.
void replace(lua_State* L, const char* name, lua_CFunction fn, bool wraps) {
  if (wraps) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, fn, 1);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, name);
}

}  // namespace

void install_library_bounds(lua_State* L) {
  luaL_checkstack(L, 4, "library bounds");
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  replace(L, "unpack", bounded_unpack, false);
  lua_getfield(L, -1, LUA_TABLIBNAME);
  replace(L, "insert", bounded_insert, false);
  replace(L, "sort", bounded_sort, true);
  lua_pop(L, 1);
  lua_getfield(L, -1, LUA_STRLIBNAME);
  replace(L, "rep", bounded_rep, true);
  lua_pop(L, 2);
}

void install_math_bounds(lua_State* L) {
  luaL_checkstack(L, 2, "library bounds");
  replace(L, "random", bounded_random, false);
}

}  // namespace va::script
