#include "script/src/runtime/library_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

// Moves between two readings of the clock in table.insert. A move takes a
// few nanoseconds unless it makes the table rehash, which costs as much as
// the table is large (a crafted table whose hash part stays full makes every
// move rehash it, half a second each for a million keys): a move that
// allocated reads the clock at once.
constexpr unsigned kMovesPerLook = 1024;

// table.insert(t, [pos,] value), as Lua 5.1 does it: the first empty slot e
// is #t + 1, or pos when pos lies beyond it; the slots pos .. e - 1 move up
// by one and t[pos] takes the value. A position far below 1 makes up to
// 2^32 moves (table.insert({}, -2^31, v): about a minute), so the moves look
// at the job's stop as they go, and such a call ends at the job's deadline.
// The loop runs in 64 bits, where i - 1 never leaves the int range.
int bounded_insert(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  std::int64_t end = std::int64_t{length_of(L, 1)} + 1;  // the first empty slot
  std::int64_t pos = end;
  switch (lua_gettop(L)) {
    case 2: break;
    case 3: {
      pos = check_int(L, 2);
      end = std::max(end, pos);
      const JobContext& job = job_of(L);
      std::uint64_t growths = job.growths;
      unsigned moves = 0;
      for (std::int64_t i = end; i > pos; --i) {
        if (++moves % kMovesPerLook == 0 || job.growths != growths) {
          growths = job.growths;
          stop_if_due(L);
        }
        lua_rawgeti(L, 1, static_cast<int>(i - 1));
        lua_rawseti(L, 1, static_cast<int>(i));
      }
      break;
    }
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_rawseti(L, 1, static_cast<int>(pos));  // the value, at the top
  return 0;
}

// Comparisons by the default order, or by a comparison written in Lua,
// between two readings of the clock. A comparison by the default order of
// two numbers or two short texts takes a few microseconds at most, and one
// in Lua runs instructions, which the deadline hook sees. Any other
// comparison (a long text, a metamethod, a comparison written in C) runs no
// Lua instruction and may take long: it reads the clock itself.
constexpr unsigned kComparisonsPerLook = 256;
constexpr std::size_t kShortText = 4096;

bool quick_to_compare(lua_State* L, int a, int b) {
  const int ta = lua_type(L, a);
  const int tb = lua_type(L, b);
  if (ta == LUA_TNUMBER && tb == LUA_TNUMBER) return true;
  return ta == LUA_TSTRING && tb == LUA_TSTRING && lua_objlen(L, a) < kShortText &&
         lua_objlen(L, b) < kShortText;
}

// The script thread's count of comparisons, across sorts, so that many
// short sorts made from C read the clock too.
thread_local unsigned t_comparisons = 0;

// Whether the element at `a` sorts before the one at `b` (negative indices,
// as the library's own sort_comp takes them): by the comparison at index 2,
// or by the default order when it is nil. Called straight from the sort, so
// that a sort costs the same C levels as the library's: a comparison that
// sorts again can nest as deep as with the library.
bool sort_less(lua_State* L, int a, int b, bool by_order, bool written_in_c) {
  if (by_order) {
    if (!quick_to_compare(L, a, b) || ++t_comparisons % kComparisonsPerLook == 0) stop_if_due(L);
    return lua_lessthan(L, a, b) != 0;
  }
  if (written_in_c || ++t_comparisons % kComparisonsPerLook == 0) stop_if_due(L);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1);  // -1 for the function
  lua_pushvalue(L, b - 2);  // -2 for the function and a
  lua_call(L, 2, 1);
  const bool less = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return less;
}

// t[i] = the value at the top, then t[j] = the one below it.
void set2(lua_State* L, int i, int j) {
  lua_rawseti(L, 1, i);
  lua_rawseti(L, 1, j);
}

// Lua 5.1's quicksort of t[l .. u], step for step, so that every
// comparison function (a consistent one or not) sees the same calls and
// leaves the same order, and an inconsistent one runs off the range and
// fails with the library's own error at the same point.
void sort_range(lua_State* L, int l, int u, bool by_order, bool written_in_c) {
  const auto less = [&](int a, int b) { return sort_less(L, a, b, by_order, written_in_c); };
  while (l < u) {  // a loop for the larger part, a call for the smaller
    // Sorts t[l], t[(l + u) / 2] and t[u].
    lua_rawgeti(L, 1, l);
    lua_rawgeti(L, 1, u);
    if (less(-1, -2)) {  // t[u] < t[l]?
      set2(L, l, u);
    } else {
      lua_pop(L, 2);
    }
    if (u - l == 1) break;  // two elements
    int i = l + (u - l) / 2;
    lua_rawgeti(L, 1, i);
    lua_rawgeti(L, 1, l);
    if (less(-2, -1)) {  // t[i] < t[l]?
      set2(L, i, l);
    } else {
      lua_pop(L, 1);
      lua_rawgeti(L, 1, u);
      if (less(-1, -2)) {  // t[u] < t[i]?
        set2(L, i, u);
      } else {
        lua_pop(L, 2);
      }
    }
    if (u - l == 2) break;  // three elements
    lua_rawgeti(L, 1, i);   // the pivot P
    lua_pushvalue(L, -1);
    lua_rawgeti(L, 1, u - 1);
    set2(L, i, u - 1);
    // t[l] <= P == t[u - 1] <= t[u]: what is left is t[l + 1 .. u - 2].
    i = l;
    int j = u - 1;
    for (;;) {  // t[l .. i] <= P <= t[j .. u]
      // ++i until t[i] >= P.
      for (;;) {
        lua_rawgeti(L, 1, ++i);
        if (!less(-1, -2)) break;
        if (i > u) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      // --j until t[j] <= P.
      for (;;) {
        lua_rawgeti(L, 1, --j);
        if (!less(-3, -1)) break;
        if (j < l) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      if (j < i) {
        lua_pop(L, 3);  // the pivot, t[i], t[j]
        break;
      }
      set2(L, i, j);
    }
    lua_rawgeti(L, 1, u - 1);
    lua_rawgeti(L, 1, i);
    set2(L, u - 1, i);  // the pivot (t[u - 1]) to t[i]
    // t[l .. i - 1] <= t[i] == P <= t[i + 1 .. u]: the smaller part is
    // sorted by a call, the larger by the loop.
    if (i - l < u - i) {
      j = l;
      i = i - 1;
      l = i + 2;
    } else {
      j = i + 1;
      i = u;
      u = j - 2;
    }
    sort_range(L, j, i, by_order, written_in_c);
  }
}

// table.sort(t [, comp]): the library's checks in the library's order, then
// its quicksort, which calls the comparison itself (see sort_less).
int bounded_sort(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int n = length_of(L, 1);
  luaL_checkstack(L, 40, "");  // the library's: room for the sort's own values
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  sort_range(L, 1, n, lua_isnil(L, 2), lua_iscfunction(L, 2));
  return 0;
}

// string.rep(s, n). The library's loop appends s one byte at a time into a
// buffer of small pieces: 2^31 - 1 appends of an empty text take seconds and
// make nothing, and a result of 128 MiB takes seconds in one call, in which
// the job's deadline is never looked at. A result larger than the job may
// ever hold would grow until the job's memory ran out; its size, counted
// first in the width of sizes, fails at once with the memory error. Any
// other is filled by doubling into one block counted in the job's memory,
// with a look at the job's stop between the copies, then made a text: twice
// the result at most, where the library's pieces and their joining take
// three times. The text is the library's, byte for byte.
int bounded_rep(lua_State* L) {
  std::size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  const int n = check_int(L, 2);
  if (len == 0 || n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const auto times = static_cast<std::size_t>(n);
  JobContext& job = job_of(L);
  if (len > std::min(job.memory_limit, job.memory_total) / times) raise_memory_error(L);
  const std::size_t total = len * times;
  // The block is the job's while it is filled and goes as soon as the text
  // is made: left to the collector, it would still hold the room when the
  // script's next texts need it.
  MemoryCharge charge(job);
  charge.add_or_raise(L, total);
  std::unique_ptr<char[]> block(new (std::nothrow) char[total]);
  if (block == nullptr) raise_memory_error(L);
  std::memcpy(block.get(), text, len);
  for (std::size_t filled = len; filled < total;) {
    stop_if_due(L);
    const std::size_t step = std::min(filled, total - filled);
    std::memcpy(block.get() + filled, block.get(), step);
    filled += step;
  }
  lua_pushlstring(L, block.get(), total);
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
  replace(L, "sort", bounded_sort, false);
  lua_pop(L, 1);
  lua_getfield(L, -1, LUA_STRLIBNAME);
  replace(L, "rep", bounded_rep, false);
  lua_pop(L, 2);
}

void install_math_bounds(lua_State* L) {
  luaL_checkstack(L, 2, "library bounds");
  replace(L, "random", bounded_random, false);
}

}  // namespace va::script
