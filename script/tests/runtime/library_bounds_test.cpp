// The standard functions a script reaches with boundary numbers: what the
// replacements refuse, that every call ends (no crash, nothing that holds
// the script thread), and that every range the library accepts still gives
// the library's own results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/src/lua/state.hpp"
#include "platform/tests/support/child.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

// The results of pcall(`call`) as one line, e.g. "false\ttoo many results".
std::string pcall_line(const std::string& call) {
  return "local r = (function(...) return {n = select('#', ...), ...} end)(pcall(function() return " + call +
         " end))\n"
         "for i = 1, r.n do r[i] = tostring(r[i]) end\n"
         "return table.concat(r, '\\t', 1, r.n)";
}

std::string text_of(const JobRun& run) {
  if (const Value* v = run.value()) {
    if (auto s = v->as_str()) return std::string(*s);
  }
  return "<no text: " + run.value_json() + ">";
}

TEST(LibraryBounds, RefusedRangesPositionsAndSizes) {
  struct Case {
    const char* call;
    const char* line;  // what pcall gives: a refusal ends with the library's message
  };
  const Case cases[] = {
      // Counts that wrap in `int`, and counts the stack cannot hold.
      {"unpack({}, -2^31, 2^31 - 1)", "false\t[string \"script\"]:1: too many results to unpack"},
      {"unpack({1, 2, 3}, -2147483647, 2147483647)",
       "false\t[string \"script\"]:1: too many results to unpack"},
      {"unpack({}, 1, 2^31 - 1)", "false\t[string \"script\"]:1: too many results to unpack"},
      {"unpack({}, -2^31, 0)", "false\t[string \"script\"]:1: too many results to unpack"},
      {"unpack({}, 1, 1e6)", "false\t[string \"script\"]:1: too many results to unpack"},
      // The ends of the range of positions still work, one step from the wrap.
      {"unpack({}, 2^31 - 2, 2^31 - 1)", "true\tnil\tnil"},
      {"unpack({}, -2^31, -2^31 + 1)", "true\tnil\tnil"},
      {"unpack({[2^31 - 1] = 'last'}, 2^31 - 1, 2^31 - 1)", "true\tlast"},
      {"select('#', unpack({}, 1, 7000))", "true\t7000"},
      // An insert position outside 1 .. #t + 1, whatever its size.
      {"table.insert({}, -2^31, 1)",
       "false\t[string \"script\"]:1: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({}, 2^31 - 1, 1)",
       "false\t[string \"script\"]:1: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1, 2}, 0, 1)",
       "false\t[string \"script\"]:1: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1, 2}, 4, 1)",
       "false\t[string \"script\"]:1: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1, 2}, 0/0, 1)",
       "false\t[string \"script\"]:1: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({}, 1, 2, 3)", "false\t[string \"script\"]:1: wrong number of arguments to 'insert'"},
      // Repeats: nothing to repeat costs nothing; a size past the job's room
      // fails at once with the memory error (the job's own 256 MiB).
      {"#string.rep('', 2^31 - 1)", "true\t0"},
      {"#string.rep('ab', -2^31)", "true\t0"},
      {"string.rep('x', 2^31 - 1)", "false\tnot enough memory"},
      {"string.rep(('x'):rep(2^20), 2^31 - 1)", "false\tnot enough memory"},
      // Widths and precisions of more than two digits are the library's own refusal.
      {"('%100d'):format(1)", "false\t[string \"script\"]:1: invalid format (width or precision too long)"},
      {"('%.100f'):format(1)", "false\t[string \"script\"]:1: invalid format (width or precision too long)"},
      {"#('%99.99f'):format(-1e308)", "true\t410"},
      // An interval of random numbers as wide as the int range.
      {"(function() for i = 1, 20 do local x = math.random(-2^31 + 1, 2^30) "
       "if x < -2^31 + 1 or x > 2^30 then return x end end return 'inside' end)()",
       "true\tinside"},
      {"(function() for i = 1, 20 do local x = math.random(-1, 2^31 - 1) "
       "if x < -1 or x > 2^31 - 1 then return x end end return 'inside' end)()",
       "true\tinside"},
  };
  for (const auto& c : cases) {
    auto run = run_script(pcall_line(c.call));
    EXPECT_EQ(text_of(run), c.line) << c.call;
  }
}

// Every function of the base, string, table, math and os libraries that
// reads a number, with each boundary number in each place: no call crashes
// the process or holds the script thread, so the whole sweep gives its
// value well within its deadline.
TEST(LibraryBounds, BoundaryNumbersEverywhereEndInTime) {
  const std::string script = R"lua(
    local nums = {2^31, -2^31, 2^31 - 1, -(2^31 - 1), 2^32, -2^32, 2^31 + 0.5, 2^53, -2^53, 2^63, -2^63,
                  1/0, -1/0, 0/0, 0, -1, 1, "2147483648", "-2147483649"}
    local one = {
      function(x) return select(x, 1, 2, 3) end,
      function(x) return unpack({1, 2, 3}, x) end,
      function(x) return unpack({1, 2, 3}, nil, x) end,
      function(x) return tonumber("10", x) end,
      function(x) return tostring(x) end,
      function(x) return collectgarbage("step", x) end,
      function(x) return error("e", x) end,
      function(x) return getfenv(x) end,
      function(x) return ipairs({})({}, x) end,
      function(x) return string.char(x) end,
      function(x) return ("ab"):rep(x) end,
      function(x) return (""):rep(x) end,
      function(x) return table.insert({1, 2}, x) end,
      function(x) return table.insert({1, 2}, x, 0) end,
      function(x) return table.remove({1, 2, 3}, x) end,
      function(x) return table.setn({}, x) end,
      function(x) return math.random(x) end,
      function(x) math.randomseed(x) end,
      function(x) return math.frexp(x) end,
      function(x) return math.modf(x) end,
      function(x) return math.floor(x), math.ceil(x), math.abs(x), math.sqrt(x), math.log(x) end,
      function(x) return os.date("%c", x) end,
      function(x) return os.date("*t", x) end,
      function(x) return os.date("!%Y-%m-%d %H:%M:%S", x) end,
      function(x) return os.date("%E%O%", x) end,
    }
    for _, f in ipairs({"%c", "%d", "%i", "%o", "%u", "%x", "%X", "%e", "%E", "%f", "%g", "%G", "%q", "%s"}) do
      for _, spec in ipairs({f, (f:gsub("%%", "%%-099.99")), (f:gsub("%%", "%%+ #99.")), (f:gsub("%%", "%%.99"))}) do
        one[#one + 1] = function(x) return spec:format(x) end
      end
    end
    local two = {
      function(x, y) return unpack({1, 2, 3}, x, y) end,
      function(x, y) return unpack({}, x, y) end,
      function(x, y) return ("abc"):byte(x, y) end,
      function(x, y) return ("abc"):sub(x, y) end,
      function(x, y) return ("abcabc"):find("b", x) end,
      function(x, y) return ("abcabc"):find("b()", x) end,
      function(x, y) return ("abcabc"):match("(b)", x) end,
      function(x, y) return ("abcabc"):gsub("", "-", x) end,
      function(x, y) return table.concat({1, 2, 3}, ",", x, y) end,
      function(x, y) return table.concat({}, ",", x, y) end,
      function(x, y) return math.random(x, y) end,
      function(x, y) return math.ldexp(x, y), math.fmod(x, y), math.pow(x, y), math.max(x, y), math.min(x, y) end,
      function(x, y) return os.time({year = x, month = y, day = x, hour = y, min = x, sec = y}) end,
      function(x, y) return os.time({year = 2000, month = 1, day = x, hour = 0, sec = y}) end,
      function(x, y) return os.difftime(x, y) end,
    }
    local calls, refused, slowest = 0, 0, 0
    local function call(f, ...)
      local started = os.clock()
      local ok = pcall(f, ...)
      slowest = math.max(slowest, os.clock() - started)
      calls = calls + 1
      if not ok then refused = refused + 1 end
    end
    for _, x in ipairs(nums) do
      for _, f in ipairs(one) do call(f, x) end
      for _, f in ipairs(two) do
        for _, y in ipairs(nums) do call(f, x, y) call(f, y, x) end
      end
    end
    return {calls = calls, refused = refused, slowest = slowest}
  )lua";
  auto [job, rx] = make_job({script});
  job.timeout = std::chrono::seconds(30);
  auto run = run_job(std::move(job), std::move(rx));
  ASSERT_TRUE(run.done);
  const Value* v = run.value();
  ASSERT_NE(v, nullptr) << run.error();
  std::printf("[ sweep ] %s in %lld ms\n", v->to_json().c_str(), static_cast<long long>(run.took.count()));
  EXPECT_LT(run.took, std::chrono::seconds(5 * test::kSanitizerSlowdown));
  EXPECT_EQ(run_script("return 'still here'").value_json(), R"("still here")");
}

// The calls of every range and position the library accepts, run by the
// job and by the library itself in a plain state: the same lines. The
// numbers read as small ints the way the library reads them (2^32 + 2 as 2,
// NaN as 0, "3" as 3), so the library's own calls stay cheap.
TEST(LibraryBounds, AcceptedRangesGiveTheLibrarysResults) {
  const std::string script = R"lua(
    local nums = {-3, -1, 0, 1, 2, 3, 5, 2.7, -2.7, 2^32, 2^32 + 2, -2^32 + 1, 2^53, 2^63, -2^63,
                  1/0, -1/0, 0/0, "2", " 3 ", "0x4", "x"}
    local out = {}
    local function put(...)
      local parts = {}
      for i = 1, select("#", ...) do
        local v = select(i, ...)
        parts[i] = type(v) == "table" and "table " .. tostring(v.name) or tostring(v)
      end
      out[#out + 1] = table.concat(parts, " ")
    end
    local holes = {1, nil, 3, "x"}
    for _, a in ipairs(nums) do
      put(pcall(unpack, holes, a))
      put(pcall(unpack, holes, nil, a))
      put(pcall(string.rep, "ab", a))
      put(pcall(string.rep, "", a))
      math.randomseed(7) put(pcall(math.random, a))
      for _, b in ipairs(nums) do
        put(pcall(unpack, holes, a, b))
        math.randomseed(7) put(pcall(math.random, a, b))
      end
    end
    put(pcall(unpack, {}))
    put(pcall(unpack, nil))
    put(pcall(unpack, holes, 1, 2, 3))
    put(pcall(string.rep, "ab"))
    put(pcall(string.rep, 12, 2))
    put(pcall(math.random, 1, 2, 3))
    math.randomseed(7) put(pcall(math.random))
    -- Every position in 1 .. #t + 1, as the library reads it.
    for _, pos in ipairs({1, 2, 3, 4, 2.5, "3", 4.9, 2^32 + 1, -2^32 + 4}) do
      local t = {"a", "b", "c"}
      put(pcall(table.insert, t, pos, "v"))
      put(unpack(t, 1, 5))
    end
    local t = {"a"}
    put(pcall(table.insert, t, "v")) put(unpack(t, 1, 3))
    put(pcall(table.insert, t)) put(pcall(table.insert, nil, 1)) put(pcall(table.insert, t, "x", 1))
    -- Sorts: by the default order, by a Lua and by a C comparison, and the
    -- errors of each.
    local lists = {{5, 3, 8, 1, 9, 2, 7, 3, 5, 0, -1, 2^31, -2^31}, {"b", "a", "c", "a", "B"},
                   {3, 1, 2, 2, 1, 3}, {1, "x"}, {}, {{name = "p"}, {name = "q"}}, {1, 0/0, 2, 0/0, 3}}
    -- Past 4096 elements, and with a text of more than 4 KiB, each comparison
    -- by the default order goes through the replacement's own.
    local long = {}
    for i = 1, 5000 do long[i] = (i * 7919) % 5003 - 2500 end
    lists[#lists + 1] = long
    lists[#lists + 1] = {("b"):rep(5000), "a", ("a"):rep(5000), "c", ("a"):rep(4999), 1}
    lists[#lists + 1] = {("b"):rep(5000), "a", ("a"):rep(5000), "c", ("a"):rep(4999)}
    local comps = {false, function(a, b) return a > b end, rawequal, function(a, b) return true end}
    for _, list in ipairs(lists) do
      for _, comp in ipairs(comps) do
        local copy = {unpack(list)}
        put(pcall(table.sort, copy, comp or nil))
        put(unpack(copy))
      end
    end
    put(pcall(table.sort, {3, 2, 1}, 5))
    put(pcall(table.sort, 5))
    return table.concat(out, "\n")
  )lua";
  // The library's own functions, in a state of its own.
  auto state = lua::State::create(true);
  ASSERT_TRUE(state.has_value());
  lua_State* L = (*state)->get();
  ASSERT_EQ(luaL_loadbuffer(L, script.data(), script.size(), "script"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  const std::string expected = lua_tostring(L, -1);

  const std::string got = text_of(run_script(script));
  EXPECT_EQ(got, expected);
  EXPECT_GT(expected.size(), 5000u) << "the calls ran";
}

// Library calls that call back into C run no Lua instruction, so the
// deadline hook never sees them: they look at the job's stop themselves. A
// sort by the default order of texts of 8 MiB (about 50 ms a comparison)
// would run for many seconds, a load whose reader never ends until the
// job's memory is full; both end with the time-out.
TEST(LibraryBounds, CallsBackIntoCStopAtTheDeadline) {
  const char* scripts[] = {
      "local s = ('\\0'):rep(8 * 2^20) local t = {} for i = 1, 64 do t[i] = s end\n"
      "table.sort(t) return 'sorted'",
      "local s = ('\\0'):rep(8 * 2^20) local t = {} for i = 1, 64 do t[i] = s end\n"
      "pcall(table.sort, t) return 'after the sort'",
      "return load(os.clock)",
      "pcall(load, os.clock) return 'after the load'",
  };
  for (const char* script : scripts) {
    const auto took = expect_times_out_in_a_second(script);
    std::printf("[ timing ] %s: stopped after %lld ms\n", script, static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace va::script
