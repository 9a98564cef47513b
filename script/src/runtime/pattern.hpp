// The string functions that match Lua 5.1 patterns (find, match, gmatch and
// its old name gfind, gsub), with the library's results but a matcher that
// stays bounded: it counts its steps and asks whether the job must stop while it
// works (the count hook only runs between Lua instructions, and one call of
// the library's matcher can backtrack for ever), and its recursion is held to
// a fixed depth instead of running off the script thread's stack.
#pragma once

#include <lua.hpp>

#include <cstdint>

namespace va::script {

// What one matching call may spend. `must_stop` is asked every so many
// steps (it may read the clock); `on_exceeded` is called once the steps are
// spent or `must_stop` says yes, and raises the error that ends the call (if
// it returns, the call fails with "pattern matching took too long").
struct MatchLimits {
  uint64_t max_steps = 0;
  bool (*must_stop)(lua_State* L) = nullptr;
  void (*on_exceeded)(lua_State* L) = nullptr;
};

// Steps one matching call may take before it is stopped even without a
// deadline: several seconds of work, far beyond what a pattern over the
// largest string a job may hold needs.
inline constexpr uint64_t kMaxMatchSteps = uint64_t{1} << 31;
// Nested matcher frames (across nested calls too, such as a gsub whose
// replacement function matches again) before "pattern too complex".
inline constexpr int kMaxMatchDepth = 400;

// The limits of the calls made on `L`; installed by `set_match_limits`.
using MatchLimitsOf = MatchLimits (*)(lua_State* L);

// Replaces find, match, gmatch, gfind and gsub of the table on top of the
// stack (the string library, which is also the strings' __index) with the
// bounded ones; `limits` gives each call its limits.
void install_pattern_functions(lua_State* L, MatchLimitsOf limits);

}  // namespace va::script
