// The bounded pattern functions: the same results and errors as the Lua 5.1
// interpreter on a table of calls, and their limits (steps, deadline, depth).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/tests/support/child.hpp"
#include "script/src/runtime/pattern.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;

// Every call is an expression; the harness runs each under pcall and writes
// one line with the types and texts of what it gave.
constexpr const char* kHarness = R"lua(
local function ser(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    t[#t + 1] = type(v) .. ':' .. tostring(v)
  end
  return table.concat(t, ',')
end
-- Every result of an iterator over s and p.
function G(s, p, it)
  local out = {}
  for a, b, c in (it or string.gmatch)(s, p) do out[#out + 1] = ser(a, b, c) end
  return table.concat(out, '|')
end
local out = {}
for i, expr in ipairs(CASES) do
  local f = assert(loadstring('return ' .. expr, '=case'))
  out[#out + 1] = expr .. ' => ' .. ser(pcall(f))
end
return table.concat(out, '\n') .. '\n'
)lua";

// Each case is Lua source for one expression, held in long brackets so its quotes and square
// brackets stay literal. The harness loads it as 'return ' plus the text. Cases that raise come
// back from pcall as false plus the message, so error texts, positions included, are compared as
// they are.
constexpr const char* kCases = R"lua(
CASES = {
  -- find: plain searches, start positions, anchors
  [=[string.find('hello world', 'o w')]=],
  [=[string.find('hello', 'l')]=],
  [=[string.find('hello', '')]=],
  [=[string.find('hello', '', 10)]=],
  [=[string.find('hello', '', 6)]=],
  [=[string.find('hello', 'l', -2)]=],
  [=[string.find('hello', 'l', -100)]=],
  [=[string.find('hello', 'h', 0)]=],
  [=[string.find('a.b', '.', 1, true)]=],
  [=[string.find('a.b', '%.', 1)]=],
  [=[string.find('a+b', '+', 1, true)]=],
  [=[string.find('abc', 'b', '2')]=],
  [=[string.find('aaa', '^a', 2)]=],
  [=[string.find('aaa', 'a$')]=],
  [=[string.find('a$b', 'a$b')]=],
  [=[string.find('a^b', 'a^b')]=],
  [=[string.find('hello', '^(h)(e)')]=],
  [=[string.find('hello', '()ll()')]=],
  [=[string.find(12345, 34)]=],
  [=[string.find('x', 'y')]=],
  [=[string.find('', '')]=],
  [=[string.find('', '^$')]=],
  [=[string.find('abc', '$')]=],
  -- plain searches where a needle almost matches: periodic, overlapping,
  -- longer than what is left, with NULs
  [=[string.find('abababab', 'abab', 2, true)]=],
  [=[string.find('abababac', 'ababac')]=],
  [=[string.find('aaab', 'aab')]=],
  [=[string.find('baaa', 'baa', 2)]=],
  [=[string.find('ab', 'abc', 1, true)]=],
  [=[string.find('abc', 'c', 4, true)]=],
  [=[string.find('abc', '', 4, true)]=],
  [=[string.find('a\0b\0c', '\0c', 1, true)]=],
  [=[string.find(('a'):rep(3000) .. 'b', ('a'):rep(1000) .. 'b')]=],
  [=[string.find(('ab'):rep(2000), ('ab'):rep(500) .. 'a', 7, true)]=],
  [=[string.find(('a'):rep(3000), ('a'):rep(1000) .. 'b' .. ('a'):rep(1000))]=],
  -- match: classes, sets, quantifiers
  [=[string.match('key = value', '(%w+)%s*=%s*(%w+)')]=],
  [=[string.match('  trim  ', '^%s*(.-)%s*$')]=],
  [=[string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')]=],
  [=[string.match('abc123', '%a+')]=],
  [=[string.match('abc123', '%A+')]=],
  [=[string.match('ABCdef', '%u+')]=],
  [=[string.match('ABCdef', '%l+')]=],
  [=[string.match('a,b;c', '%p')]=],
  [=[string.match('\t\n x', '%S')]=],
  [=[string.match('\1\2x', '%c+')]=],
  [=[string.match('ff0Zg', '%x+')]=],
  [=[string.match('a\0b', '%z')]=],
  [=[string.match('a\0b', '%Z+')]=],
  [=[string.match('x_y1', '[%w_]+')]=],
  [=[string.match('abc-def', '[a-c]+')]=],
  [=[string.match('abc-def', '[^a-c]+')]=],
  [=[string.match('a-b', '[a-]+')]=],
  [=[string.match('a]b', '[]]')]=],
  [=[string.match('a]b', '[%]]')]=],
  [=[string.match('a^b', '[b^]+')]=],
  [=[string.match('aaa', 'a-')]=],
  [=[string.match('aaab', 'a-b')]=],
  [=[string.match('aaa', 'a*')]=],
  [=[string.match('aaa', 'a+')]=],
  [=[string.match('aaa', 'a?a?a?a?')]=],
  [=[string.match('b', 'a?b')]=],
  [=[string.match('x', '.-$')]=],
  [=[string.match('abc', '()b()')]=],
  [=[string.match('abc', '()')]=],
  [=[string.match('hello', '(h)(e)(l)(l)(o)')]=],
  [=[string.match('hello', '((h)(e))')]=],
  [=[string.match('abcabc', '(abc)%1')]=],
  [=[string.match('abab', '(a)(b)%1%2')]=],
  [=[string.match('xx', '()%1')]=],
  [=[string.match('f(a(b)c)d', '%b()')]=],
  [=[string.match('((x)', '%b()')]=],
  [=[string.match('[[x]]', '%b[]')]=],
  [=[string.match('THE (quick) fox', '%f[%a]%a+')]=],
  [=[string.match('THE (quick) fox', '%f[%l]%a+')]=],
  [=[string.match('abc', '%f[%z]')]=],
  [=[string.match('hello world', '%f[%w]%w+$')]=],
  [=[string.match('a.b', 'a.b')]=],
  [=[string.match('a\0b', 'a\0b')]=],
  [=[string.match('a\0b', 'a%zb')]=],
  [=[string.match('abc', 'b', -1)]=],
  [=[string.match('abc', 'b', -2)]=],
  [=[string.match(('a'):rep(12) .. 'b', ('a?'):rep(12) .. ('a'):rep(12) .. 'b')]=],
  -- errors
  [=[string.match('a', '[a')]=],
  [=[string.match('a', '%')]=],
  [=[string.match('a', '[a%')]=],
  [=[string.match('a', '%b')]=],
  [=[string.match('a', '%ba')]=],
  [=[string.match('a', '(a')]=],
  [=[string.match('a', 'a)')]=],
  [=[string.match('a', '%1')]=],
  [=[string.match('aa', '(a%1)')]=],
  [=[string.match('a', '%fa')]=],
  [=[string.match(('a'):rep(40), ('(a)'):rep(33))]=],
  [=[string.find(nil, 'a')]=],
  [=[string.find('a')]=],
  [=[string.find('a', 'a', 'x')]=],
  [=[string.match({}, 'a')]=],
  -- gmatch and its old name
  [=[G('one two  three', '%a+')]=],
  [=[G('k1=v1, k2=v2', '(%w+)=(%w+)')]=],
  [=[G('abc', '')]=],
  [=[G('abc', 'x*')]=],
  [=[G('abc', '()')]=],
  [=[G('^a^a', '^a')]=],
  [=[G('a1b2', '%a(%d)', string.gfind)]=],
  [=[G(123, 2)]=],
  [=[pcall(string.gmatch, 'a')]=],
  [=[select(2, pcall(G, 'a', '[a'))]=],
  -- gsub: texts, %-escapes, functions, tables, counts, anchors
  [=[string.gsub('hello world', 'o', '0')]=],
  [=[string.gsub('hello world', '(o)', '[%1]')]=],
  [=[string.gsub('hello', '', '-')]=],
  [=[string.gsub('hello world', '%w+', '%0 %0')]=],
  [=[string.gsub('abc', '%w', '%%')]=],
  [=[string.gsub('abc', '%w', '%')]=],
  [=[string.gsub('abc', '%w', '%x')]=],
  [=[string.gsub('abc', '%w', '%2')]=],
  [=[string.gsub('abc', '(%w)', '%2')]=],
  [=[string.gsub('abc', '()%w', '%1')]=],
  [=[string.gsub('hello world', '%w+', string.upper)]=],
  [=[string.gsub('hello world', '%w+', function(w) if w == 'hello' then return nil end return false end)]=],
  [=[string.gsub('hello world', '(%w+) (%w+)', function(a, b) return b .. ' ' .. a end)]=],
  [=[string.gsub('$a $b $c', '%$(%w+)', {a = 'A', b = 1})]=],
  [=[string.gsub('abc', '%w', function() return {} end)]=],
  [=[string.gsub('abc', '%w', {a = true})]=],
  [=[string.gsub('aaa', 'a', 'b', 2)]=],
  [=[string.gsub('aaa', 'a', 'b', 0)]=],
  [=[string.gsub('aaa', 'a', 'b', -1)]=],
  [=[string.gsub('aaa', '^a', 'b')]=],
  [=[string.gsub('aaa', 'x*', '-')]=],
  [=[string.gsub('abc', '.-', '-')]=],
  [=[string.gsub('abc', '$', '!')]=],
  [=[string.gsub(123, 2, 9)]=],
  [=[string.gsub('abc', 'b', 5)]=],
  [=[string.gsub('abc', 'b')]=],
  [=[string.gsub('abc', 'b', true)]=],
  [=[string.gsub('a(b)c', '%b()', '')]=],
  [=[string.gsub('THE (quick) fox', '%f[%a]%a+', '<%0>')]=],
  [=[string.gsub('x = 1, y = 2', '(%w+) = (%w+)', '%2 = %1')]=],
  -- the methods of strings reach the same functions
  [=[('x=1'):match('(%w)=(%d)')]=],
  [=[('a1b2'):gsub('%d', '#')]=],
  [=[G('a b', '%a', ('x').gfind)]=],
  [=[getmetatable('').__index == string]=],
}
)lua";

// Builds a fresh state with the standard libraries, then installs the bounded pattern functions
// over them with the given limits. The caller owns the state and must close it.
lua_State* bounded_state(MatchLimitsOf limits) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // The string table sits on top of the stack during install_pattern_functions and is popped after
  // it, so the state comes back with an empty stack.
  lua_getglobal(L, "string");
  install_pattern_functions(L, limits);
  lua_pop(L, 1);
  return L;
}

// Lets a unique_ptr close the state when a test leaves its scope, also when an ASSERT returns
// early.
struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

// Runs `code` (a chunk returning one string, or raising) in `L`.
std::string run(lua_State* L, const std::string& code) {
  // A load error and a runtime error both leave one message on the stack. It is returned with an
  // 'error: ' prefix and popped, so the stack stays balanced for the next run on the same state.
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    std::string e = lua_tostring(L, -1);
    lua_pop(L, 1);
    return "error: " + e;
  }
  // The length is taken so that texts holding NUL bytes survive whole. lua_tolstring also turns a
  // number into text, so a chunk returning the number 100 gives "100".
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  std::string out = s != nullptr ? std::string(s, len) : "<not a string>";
  lua_pop(L, 1);
  return out;
}

// Runs the same cases text through the reference lua5.1 program and through the bounded functions,
// and requires identical output lines.
TEST(Patterns, SameResultsAsTheInterpreter) {
  if (!test::have_program("lua5.1")) GTEST_SKIP() << "lua5.1 missing";
  // kCases comes first so that the global CASES exists before the harness loops over it.
  const std::string body = std::string(kCases) + kHarness;
  test::TempDir dir;
  const auto path = dir.path() / "pattern_cases.lua";
  std::ofstream(path, std::ios::binary) << body;
  // The wrapper loads the body under the chunk name '=test', the same name run() uses, so messages
  // carrying a position read the same in both runs. It writes the returned string, since the body
  // prints nothing itself.
  std::ofstream(path.string() + ".main", std::ios::binary)
      << "io.write(assert(loadstring(io.open('" << path.string() << "', 'rb'):read('*a'), '=test'))())";
  const std::string expected = test_support::shell_output("lua5.1 " + path.string() + ".main");
  // Empty output means the interpreter produced nothing, and the comparison loop below would then
  // pass without checking anything.
  ASSERT_FALSE(expected.empty());

  State L(bounded_state(nullptr));
  const std::string got = run(L.get(), body);
  // Line by line, so that a difference names its case.
  std::istringstream want_lines(expected);
  std::istringstream got_lines(got);
  std::string want_line;
  std::string got_line;
  int cases = 0;
  // The interpreter's lines drive the loop. A line the bounded run lacks stops the test, and a
  // line it has in excess is caught after the loop.
  while (std::getline(want_lines, want_line)) {
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "missing: " << want_line;
    EXPECT_EQ(got_line, want_line);
    ++cases;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "extra: " << got_line;
  // Guards against both runs producing almost nothing, which would also compare equal.
  EXPECT_GT(cases, 100);
}

// The limits the tests below give their calls.
MatchLimits test_limits{};
// This and past_test_deadline read globals that the test changes between runs on one state, so
// each run sees the limits set just before it.
MatchLimits limits_for_test(lua_State*) {
  return test_limits;
}
// Used as the handler when a limit is hit: it raises a Lua error, which the cases catch with pcall
// and compare by its message.
void raise_stopped(lua_State* L) {
  luaL_error(L, "stopped");
}
std::chrono::steady_clock::time_point test_deadline;
// Uses the steady clock, so changes to the wall clock do not move the deadline.
bool past_test_deadline(lua_State*) {
  return std::chrono::steady_clock::now() >= test_deadline;
}

TEST(Patterns, DeadlineAndStepsStopBacktracking) {
  State L(bounded_state(limits_for_test));
  // Forty 'a's meet twenty 'a*' items followed by a 'b' that never occurs. The matcher tries every
  // way of sharing the forty among the twenty items, over 10^15 of them, before failing, so only a
  // limit ends it in time.
  const std::string bomb = "return select(2, pcall(string.find, ('a'):rep(40), ('a*'):rep(20) .. 'b'))";

  test_deadline = std::chrono::steady_clock::now() + 200ms;
  // With kMaxMatchSteps as the step limit, the 200 ms deadline is what stops the bomb. The time
  // checks below show it ran until then and not much longer; 190 ms leaves room for clock
  // granularity.
  test_limits = MatchLimits{kMaxMatchSteps, past_test_deadline, raise_stopped};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(L.get(), bomb), "stopped");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1s);

  // Without a deadline the steps stop it; without a handler the call fails itself.
  test_limits = MatchLimits{100000, nullptr, nullptr};
  // With no deadline function and no handler, 100000 steps end the bomb, and the function raises
  // its own message.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(L.get(), bomb), "pattern matching took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Every function and name counts steps, matches inside gsub's callbacks too.
  test_limits = MatchLimits{100000, nullptr, raise_stopped};
  // Each form of matching must count against the same 100000 steps and call the handler, including
  // a match made inside a gsub callback.
  const char* calls[] = {
      "string.match(S, P)",     "string.gmatch(S, P)()",
      "string.gfind(S, P)()",   "('x').gfind(S, P)()",
      "string.gsub(S, P, '')",  "string.gsub('x', 'x', function() return string.match(S, P) end)",
      "string.find(S, '%b()')",
  };
  for (const char* call : calls) {
    std::string code = "local S = ('a'):rep(40) local P = ('a*'):rep(20) .. 'b' ";
    // The balance item gets its own text. Twenty thousand '(' with no ')' make each start position
    // scan to the end, about 2e8 character steps in all, far over the limit. P is then not
    // defined.
    if (std::string(call).find("%b") != std::string::npos) code = "local S = ('('):rep(20000) ";
    code += "return select(2, pcall(function() return " + std::string(call) + " end))";
    EXPECT_EQ(run(L.get(), code), "test:1: stopped") << call;
  }
  // A plain search through a long text asks too, also where it finds
  // nothing; a short one is done before it would.
  test_deadline = std::chrono::steady_clock::now();
  // The deadline is already past, so any search that checks it is stopped at its first check. The
  // 2^22-character text, 4,194,304 bytes, makes each plain search long enough to reach a check.
  test_limits = MatchLimits{kMaxMatchSteps, past_test_deadline, raise_stopped};
  const char* plain[] = {
      "string.find(S, 'b', 1, true)",
      "string.find(S, ('a'):rep(1000) .. 'b' .. ('a'):rep(1000))",
      "(S .. 'b'):find('ab', 1, true)",
  };
  for (const char* call : plain) {
    const std::string code =
        "local S = ('a'):rep(2^22) return select(2, pcall(function() return " + std::string(call) + " end))";
    EXPECT_EQ(run(L.get(), code), "test:1: stopped") << call;
  }
  // The needle 'ab' starts at position 100 of 100 'a's followed by 'b'. The parentheses keep only
  // find's first result.
  EXPECT_EQ(run(L.get(), "return (string.find(('a'):rep(100) .. 'b', 'ab', 1, true))"), "100");

  // Ordinary work stays well inside the same budget.
  EXPECT_EQ(run(L.get(), "return (select(2, ('a b c'):gsub('%a', '')))"), "3");
}

// Patterns with very many items must fail with 'pattern too complex': 200000 'a?' items, 100000
// 'a*' items, and 1000 'a-' items anchored at the end.
TEST(Patterns, DepthIsBounded) {
  State L(bounded_state(nullptr));
  // Each of these would take one C frame per item in the library's matcher.
  const char* deep[] = {
      "string.find(('a'):rep(2e5), ('a?'):rep(2e5))",
      "string.gfind(('a'):rep(2e5), ('a?'):rep(2e5))()",
      "string.match(('a'):rep(2e5), ('a*'):rep(1e5))",
      "string.gsub(('a'):rep(1000), ('a-'):rep(1000) .. '$', '')",
  };
  for (const char* call : deep) {
    const std::string code = "return select(2, pcall(function() return " + std::string(call) + " end))";
    const std::string got = run(L.get(), code);
    // The message is searched for rather than compared, because it may carry a position prefix.
    EXPECT_NE(got.find("pattern too complex"), std::string::npos) << call << " gave " << got;
  }
  // Within the bound, long patterns still match.
  EXPECT_EQ(run(L.get(), "return tostring(string.find(('a'):rep(300), ('a?'):rep(300) .. '$'))"), "1");
}

}  // namespace
}  // namespace va::script
