// Scripts that never end by themselves, each busy where the interpreter's
// own look at the clock (once every so many instructions of one coroutine)
// does not reach in time: library calls that each take tens of
// milliseconds, and pure Lua spread over coroutines too short to reach it.
// The runner's tests and the agent's stop test share them.
#pragma once

namespace va::script::testing {

struct Runaway {
  const char* name;
  const char* script;
};

inline constexpr Runaway kRunaways[] = {
    {"comparisons of two 8 MiB texts", "local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end"},
    {"upper of an 8 MiB text", "local s = ('x'):rep(8 * 2^20) while true do local _ = s:upper() end"},
    {"reverse of an 8 MiB text", "local s = ('x'):rep(8 * 2^20) while true do local _ = s:reverse() end"},
    {"8 MiB repeats", "while true do local _ = ('x'):rep(8 * 2^20) end"},
    {"short coroutines made by wrap",
     "local function leaf() local x = 0 for i = 1, 2000 do x = x + i end return x end\n"
     "local function mid() local s = 0 for i = 1, 1000 do s = s + coroutine.wrap(leaf)() end return s end\n"
     "local function top() local s = 0 while true do s = s + coroutine.wrap(mid)() end end\n"
     "return coroutine.wrap(top)()"},
    {"short coroutines made by create",
     "local function run(f) local ok, v = coroutine.resume(coroutine.create(f)) return v end\n"
     "local function leaf() local x = 0 for i = 1, 2000 do x = x + i end return x end\n"
     "local function mid() local s = 0 for i = 1, 1000 do s = s + run(leaf) end return s end\n"
     "local function top() local s = 0 while true do s = s + run(mid) end end\n"
     "return run(top)"},
};

}  // namespace va::script::testing
