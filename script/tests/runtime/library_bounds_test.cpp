// The standard functions a script reaches with boundary numbers: what the
// replacements refuse, that every call ends (no crash, nothing that holds
// the script thread), and that every range the library accepts still gives
// the library's own results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/src/lua/state.hpp"
#include "platform/tests/support/child.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/runtime/library_cases.hpp"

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
// value well within its deadline. (table.insert at a position far below 1
// makes billions of moves, as the library does; it ends at the deadline,
// see CallsBackIntoCStopAtTheDeadline.)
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
    -- Repetitions are built by doubling: every count's bits, a text with a zero byte.
    for n = 1, 70 do put(string.rep("abc", n)) end
    local z = "" for _ = 1, 37 do z = z .. "a\0b" end
    put(string.rep("a\0b", 37) == z, #string.rep("xyz", 2^20 + 3))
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

// The functions a job's sandbox replaces or guards, each over a table of
// cases, run by a job and by the library's own functions in a plain state
// (luaL_openlibs): every case gives the same line, results and error texts
// alike. The only differences allowed are the refusals below, each of which
// stops a crash or a hold of the script thread; the job's line for each is
// given, and the library is not asked (it would crash or hang).
struct Refusal {
  const char* body;
  const char* line;
  const char* why;
};

const char* const kSameAsTheLibrary[] = {
    // table.insert: every position as Lua 5.1 takes it.
    "local t = {} table.insert(t, 3, 'x') return t[3], #t",
    "local t = {} for _, p in ipairs({3, 1, 2}) do table.insert(t, p, 'v' .. p) end return t[1], t[2], t[3], "
    "#t",
    "local t = {'a', 'b'} table.insert(t, 0, 'z') return t[0], t[1], t[2], t[3], #t",
    "local t = {'a', 'b'} table.insert(t, -3, 'z') return listed(t), #t",
    "local t = {'a', 'b', 'c'} table.insert(t, -2^16, 'z') return t[-2^16], t[0], t[1], t[2], t[3], t[4], #t",
    "local t = {'a'} table.insert(t, 2^31 - 1, 'z') return t[2^31 - 1], #t",
    "local t = {'a', 'b'} table.insert(t, 2^32 + 1, 'z') return listed(t)",
    "local t = {'a', 'b'} table.insert(t, 0/0, 'z') return listed(t)",
    "local t = {'a', 'b'} table.insert(t, 1/0, 'z') return listed(t)",
    "local t = {'a', 'b'} table.insert(t, '2', 'z') return listed(t)",
    "local t = {'a', 'b'} table.insert(t, 2.9, 'z') return listed(t)",
    "local t = {'a', nil, 'c'} table.insert(t, 1, 'z') return listed(t), #t",
    "local t = setmetatable({}, {__index = table}) t:insert('x') t:insert(1, 'y') return listed(t)",
    "return table.insert(nil, 1)",
    "return table.insert({}, 'x', 1)",
    "return table.insert({}, 1, 2, 3)",
    "return table.insert({})",
    "return table.insert()",
    // table.sort: the order, the comparisons made, the errors and their
    // positions, and how deep a comparison that sorts may nest.
    "local t = {5, 3, 8, 1, 9, 2, 7, 3, 5, 0, -1, 2^31, -2^31} table.sort(t) return listed(t)",
    "local t = {'b', 'a', 'c', 'a', 'B'} table.sort(t, function(a, b) return a > b end) return listed(t)",
    "local t = {3, 1, 2, 2, 1, 3} table.sort(t, rawequal) return listed(t)",
    "local n, t = 0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}\n"
    "table.sort(t, function(a, b) n = n + 1 return a % 3 < b % 3 end) return listed(t), n",
    "local t = {5, 4, 3, 2, 1, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6} table.sort(t, function(a, b) return true end)",
    "local t = {} for i = 1, 100 do t[i] = i % 7 end table.sort(t, function(a, b) return a <= b end)",
    "table.sort({1, 'x'})",
    "table.sort({1, 2, 3}, function(a, b) error('in the comparison') end)",
    "table.sort({3, 2, 1}, 5)",
    "table.sort(5)",
    "table.sort()",
    "local mt = {__lt = function(a, b) return a.v < b.v end}\n"
    "local t = {} for i = 1, 20 do t[i] = setmetatable({v = (i * 7) % 20}, mt) end\n"
    "table.sort(t) local r = {} for i = 1, 20 do r[i] = t[i].v end return table.concat(r, ' ')",
    "local n = 0 local function less(a, b) n = n + 1 table.sort({2, 1}, less) return a < b end\n"
    "local ok, e = pcall(table.sort, {2, 1}, less) return ok, e, n",
    // xpcall: results, handlers, and the depth of xpcall inside xpcall.
    "return xpcall(function() return 1, 2, 3 end, print)",
    "return xpcall(function(...) return select('#', ...) end, print, 1, 2)",
    "return xpcall(error, function(e) return 'handled: ' .. tostring(e) end)",
    "return xpcall(function() error('deep') end, function(e) return 'handled: ' .. e end)",
    "return xpcall(nil, function(e) return e end)",
    "return xpcall(error, error)",
    "return xpcall(print)",
    // A handler that is no function is never called.
    "return xpcall(error, {})",
    "local called = false\n"
    "local ok, e = xpcall(error, setmetatable({}, {__call = function() called = true return 'h' end}))\n"
    "return ok, e, called",
    "return xpcall(function() return 1, 2 end, setmetatable({}, {__call = print}))",
    "return xpcall(function() error('x') end, nil)",
    "return xpcall(function() error({}) end, 'text')",
    "local n = 0 local function f() n = n + 1 return xpcall(f, function(e) return e end) end\n"
    "local ok, e = f() return ok, e, n",
    // load with a reader: the pieces as the parser needs them, the first
    // syntax error ending the reading, the reader's errors as results.
    "return load(function() return '@ ' end)",
    "local n = 0 local f, e = load(function() n = n + 1 return n == 1 and 'x = = 1' or ' y' end) return f, "
    "e, n",
    "local p, i = {'return ', '1 ', '+ 2'}, 0 local f = load(function() i = i + 1 return p[i] end) return "
    "f(), i",
    "local i = 0 local f = load(function() i = i + 1 return ({'return 5', '', ' + 1'})[i] end) return f(), i",
    "return load(function() error('in the reader') end)",
    "local f, e = load(function() error({}) end) return f, type(e)",
    "return load(function() return {} end)",
    "local once = true\n"
    "return load(function() if once then once = false return 'return ...' end end, '=named')(4, 5)",
    "return load(function() return nil end, '=empty')",
    "return load(function() end, {})",
    "return load('return 1')",
    "return load()",
    "return loadstring('return 1 + 1')()",
    "return loadstring('x =')",
    "return loadstring('x =', '=named')",
    "return loadstring('error(\"at\")', 'chunk')",
    "return loadstring()",
    "return loadstring('return 1', {})",
    "return loadfile('/nonexistent/file.lua')",
    "return dofile('/nonexistent/file.lua')",
    // coroutine: the library's texts, with the function's name and the
    // script's position.
    "return coroutine.create(1)",
    "return coroutine.create(print)",
    "return coroutine.create()",
    "return coroutine.wrap(print)",
    "return coroutine.wrap()",
    "return pcall(coroutine.create, 1)",
    "return coroutine.resume(1)",
    "return coroutine.resume(coroutine.create(function(...) return select('#', ...), ... end), 1, nil, 3)",
    "local co = coroutine.create(function() error('inside') end) return coroutine.resume(co)",
    "local co = coroutine.create(function() end) coroutine.resume(co) return coroutine.resume(co)",
    "local co co = coroutine.create(function() return coroutine.resume(co) end) return coroutine.resume(co)",
    "local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) return f(1), "
    "f(10)",
    "local f = coroutine.wrap(function() error('inside') end) return f()",
    "local f = coroutine.wrap(function() error({}) end) local ok, e = pcall(f) return ok, type(e)",
    "local f = coroutine.wrap(function() end) f() return f()",
    "return coroutine.wrap(function() return pcall(coroutine.yield, 1) end)()",
    // unpack, string.rep and math.random: the checks and their texts.
    "return unpack()",
    "return unpack('x')",
    "return unpack({1, 2}, 'x')",
    "return unpack({1, 2}, 1, 'y')",
    "return string.rep()",
    "return string.rep('x')",
    "return ('x'):rep()",
    "return ('x'):rep('y')",
    "return string.rep({}, 2)",
    "return math.random(0)",
    "return math.random(3, 1)",
    "return math.random(1, 2, 3)",
    "return math.random('x')",
    // The pattern functions: results and errors.
    "return string.find('hello world', 'o w'), string.find('hello', 'l+'), ('abc'):find('b', -1, true)",
    "return string.match('key=value', '(%w+)=(%w+)'), ('x'):match('()')",
    "local r = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do r[#r + 1] = k .. v end return "
    "listed(r)",
    "return string.gsub('hello world', 'o', '0'), ('abc'):gsub('%w', '%0%0'), ('abc'):gsub('', '-')",
    "return ('abc'):gsub('%w', {a = 1, b = true}), ('abc'):gsub('%w', function(c) if c == 'b' then return "
    "'B' end end)",
    "return ('THE (quick) fox'):find('%f[%a]%a+%f[%A]'), ('x'):gsub('x', '%%'), ('abc'):gsub('b', 'x', 0)",
    "return string.find()",
    "return ('x'):find()",
    "return ('x'):find('[a')",
    "return ('x'):find('%')",
    "return ('x'):match('(()')",
    "return ('x'):match('%1')",
    "return ('x'):find('%f')",
    "return ('x'):gsub('x', '%2')",
    "return ('x'):gsub('x', true)",
    "return ('x'):gsub('x', function() return {} end)",
    "return string.gsub('x')",
    "return ('x'):gsub('(x)', '%1', 'n')",
    "return string.gmatch()",
    "return ('abc'):match('((((((((((((((((((((((((((((((((a))))))))))))))))))))))))))))))))')",
};

const Refusal kRefusals[] = {
    {"return loadstring(string.dump(function() end))", "true\tnil\tbinary chunks are not accepted",
     "the interpreter does not check compiled code: crafted code crashes it"},
    {"local s = string.dump(function() end) return load(function() local p = s s = nil return p end)",
     "true\tnil\tbinary chunks are not accepted", "as above, through a reader"},
    {"return unpack({}, -2^31, 2^31 - 1)", "false\t[string \"script\"]:N: too many results to unpack",
     "the library's count wraps in int, and its check of that is dropped by the compiler: the pushes run "
     "past "
     "the stack"},
    {"return loadfile()", "true\tnil\treading standard input is not supported",
     "standard input is the agent's: the read would hold the script thread"},
    {"return dofile()", "false\t[string \"script\"]:N: reading standard input is not supported", "as above"},
};

TEST(LibraryBounds, GuardedFunctionsGiveTheLibrarysResults) {
  std::vector<std::string> bodies(std::begin(kSameAsTheLibrary), std::end(kSameAsTheLibrary));
  const std::string script = cases_script(bodies);

  auto state = lua::State::create(true);
  ASSERT_TRUE(state.has_value());
  lua_State* L = (*state)->get();
  ASSERT_EQ(luaL_loadbuffer(L, script.data(), script.size(), "script"), 0) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  const auto expected = lines_of(lua_tostring(L, -1));
  const auto got = lines_of(text_of(run_script(script)));
  ASSERT_EQ(expected.size(), bodies.size());
  ASSERT_EQ(got.size(), bodies.size()) << got[0];
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], expected[i]) << bodies[i];

  // The depths reached by nesting (the last number of each line): about the
  // 200 C levels the library allows, not half of them.
  for (const char* nesting : {"pcall(table.sort, {2, 1}, less)", "return xpcall(f,"}) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (bodies[i].find(nesting) == std::string::npos) continue;
      const int depth = std::stoi(got[i].substr(got[i].rfind('\t') + 1));
      EXPECT_GT(depth, 190) << got[i];
    }
  }

  std::vector<std::string> refused;
  for (const auto& r : kRefusals) refused.emplace_back(r.body);
  const auto refused_lines = lines_of(text_of(run_script(cases_script(refused))));
  ASSERT_EQ(refused_lines.size(), std::size(kRefusals));
  for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
    // The line of the call is the case's place in the script: "N" here.
    const std::string line = std::regex_replace(refused_lines[i], std::regex(R"(\]:\d+:)"), "]:N:");
    EXPECT_EQ(line, kRefusals[i].line) << kRefusals[i].body << " (" << kRefusals[i].why << ")";
  }
}

// Library calls that call back into C, or loop, run no Lua instruction, so
// the deadline hook never sees them: they look at the job's stop
// themselves. A sort by the default order of texts of 8 MiB (about 50 ms a
// comparison) would run for many seconds, a load whose reader never ends
// until the job's memory is full, an insert far below 1 for a minute; all
// end with the time-out.
TEST(LibraryBounds, CallsBackIntoCStopAtTheDeadline) {
  const char* scripts[] = {
      "local s = ('\\0'):rep(8 * 2^20) local t = {} for i = 1, 64 do t[i] = s end\n"
      "table.sort(t) return 'sorted'",
      "local s = ('\\0'):rep(8 * 2^20) local t = {} for i = 1, 64 do t[i] = s end\n"
      "pcall(table.sort, t) return 'after the sort'",
      "return load(os.clock)",
      "pcall(load, os.clock) return 'after the load'",
      // 2^31 moves, about a minute: the moves look at the stop.
      "table.insert({}, -2^31, 'x') return 'inserted'",
      "pcall(table.insert, {'a', 'b'}, 2^31, 'x') return 'after the insert'",
      // A comparison in Lua of such texts: one instruction of 50 ms each.
      "local s = ('\\0'):rep(8 * 2^20) local t = {} for i = 1, 64 do t[i] = s end\n"
      "table.sort(t, function(a, b) return a < b end) return 'sorted'",
  };
  for (const char* script : scripts) {
    const auto took = expect_times_out_in_a_second(script);
    std::printf("[ timing ] %s: stopped after %lld ms\n", script, static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace va::script
