// The script runner: outcomes, error texts, time-outs, concurrency of waiting
// jobs, the memory cap and the sandbox.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

TEST(Runner, ValuesOfEveryKindComeBack) {
  struct Case {
    const char* script;
    const char* json;
  };
  const Case cases[] = {
      {"return 1", "1"},
      {"return 2.5", "2.5"},
      {"return 'text'", R"("text")"},
      {"return true", "true"},
      {"return nil", "null"},
      {"local x = 1", "null"},
      {"return {1, 2, 'x'}", R"([1,2,"x"])"},
      {"return {a = 1, b = {c = false}}", R"({"a":1,"b":{"c":false}})"},
      {"return 1, 2, 3", "1"},
      {"return 2^53", "9007199254740992"},
      {"return 0/0", "null"},
      {"return print", "null"},
  };
  for (const auto& c : cases) {
    auto run = run_script(c.script);
    EXPECT_TRUE(run.done) << c.script;
    EXPECT_EQ(run.value_json(), c.json) << c.script;
    EXPECT_EQ(run.events.size(), 1u) << c.script;
  }
}

TEST(Runner, LastScriptGivesTheValueAndDiscoveryRulesGetItemDiscovery) {
  EXPECT_EQ(run_scripts_of({"return 5", "x = 1"}).value_json(), "null");
  EXPECT_EQ(run_scripts_of({"x = 5", "return x + 1"}).value_json(), "6");
  EXPECT_EQ(run_scripts_of({}).value_json(), "null");

  auto discovery = run_scripts_of({"return {{name = 'a'}}"}, ItemId::item_discovery_rule(7));
  ASSERT_EQ(discovery.events.size(), 1u);
  const auto* d = discovery.events[0].get_if<ItemDiscoveryEvent>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->origin_id, ItemId::item_discovery_rule(7));
  EXPECT_EQ(d->items.to_json(), R"([{"name":"a"}])");
}

TEST(Runner, ErrorTexts) {
  struct Case {
    const char* script;
    const char* starts;    // the text begins with this
    const char* contains;  // and holds this
  };
  const Case cases[] = {
      {"local a = 1\nlocal b = 2\nerror('boom')",
       "runtime error: [string \"script\"]:3: boom\nstack traceback:",
       "[string \"script\"]:3: in main chunk"},
      {"local t = nil\nreturn t.x", "runtime error: [string \"script\"]:2: attempt to index local 't'", ""},
      {"x = = 1", "syntax error: [string \"script\"]:1:", "unexpected symbol"},
      {"error({})", "runtime error: (error object is a table value)", ""},
      {"time.parse('2024-01-02T03:04:05')",
       "premature end of input\nstack traceback:\n\t[C]: in function 'time.parse'",
       "[string \"script\"]:1: in main chunk"},
      {"sleep(-1)", "bad argument #1 to 'sleep' (out of range)", "stack traceback:"},
      {"sleep(true)",
       "bad argument #1 to 'sleep' (expected number or string coercible to number, got boolean)", ""},
      {"signal('Other')", "SIG:Other\nstack traceback:", ""},
      {"signal(7)", "SIG:7", ""},
      {"return with_timeout(10, 5)", "bad argument #2 to 'with_timeout' (expected function, got number)", ""},
      {"coroutine.yield()", "runtime error: attempt to yield from outside a coroutine", ""},
      {"local ok, e = pcall(time.parse, 'x')\nerror(e)",
       "input contains invalid characters\nstack traceback:", ""},
  };
  for (const auto& c : cases) {
    auto run = run_script(c.script);
    ASSERT_TRUE(run.done) << c.script;
    ASSERT_EQ(run.events.size(), 1u) << c.script;
    EXPECT_TRUE(run.error().starts_with(c.starts)) << c.script << "\n got: " << run.error();
    EXPECT_NE(run.error().find(c.contains), std::string::npos) << c.script << "\n got: " << run.error();
  }
}

// An error text that repeats a script's argument keeps its start, up to 1 KiB
// cut on a character boundary, and says the argument's full length; an
// argument within 1 KiB stays whole.
TEST(Runner, ErrorTextsShowTheStartOfALongArgument) {
  const std::string x1024(1024, 'x');
  std::string euros;  // 341 characters of three bytes: the most within 1 KiB
  for (int i = 0; i < 341; ++i) euros += "\u20ac";
  struct Case {
    std::string script;
    std::string starts;  // the job's error begins with this
  };
  const Case cases[] = {
      {"signal(('x'):rep(10 * 2^20))", "SIG:" + x1024 + "... (10485760 bytes)\nstack traceback:"},
      {"signal(('x'):rep(1024))", "SIG:" + x1024 + "\nstack traceback:"},
      {"signal(('x'):rep(1025))", "SIG:" + x1024 + "... (1025 bytes)\nstack traceback:"},
      {"signal(('\u20ac'):rep(400))", "SIG:" + euros + "... (1200 bytes)\nstack traceback:"},
      {"local ok, e = pcall(signal, ('x'):rep(2^20)) error(e)",
       "SIG:" + x1024 + "... (1048576 bytes)\nstack traceback:"},
      {"wmi.buildwql(('x'):rep(2^20), nil, {})",
       "runtime error: WMI: invalid instance id '" + x1024 + "... (1048576 bytes)'\nstack traceback:"},
      {"http.get('http://127.0.0.1:1/' .. ('x'):rep(2^20))",
       "error sending request for url (http://127.0.0.1:1/" + std::string(1024 - 19, 'x') +
           "... (1048595 bytes)): "},
      {"http.get('http://127.0.0.1:1/', nil, {[('k'):rep(2^20)] = {}})",
       "bad argument #3 to 'http.get' (value of '" + std::string(1024, 'k') +
           "... (1048576 bytes)': expected string or number, got table)\nstack traceback:"},
  };
  for (const auto& c : cases) {
    auto run = run_script(c.script);
    ASSERT_TRUE(run.done) << c.script;
    EXPECT_TRUE(run.error().starts_with(c.starts)) << c.script << "\n got: " << run.error().substr(0, 1200);
  }
  // require's list of the files it tried names each path; one made longer
  // than any file's path (4096 bytes) by a long name is never made whole.
  const std::string x1011(1011, 'x');
  const std::pair<std::string, std::string> tried[] = {
      {"/nonexistent/??.lua", "\n\tno file '/nonexistent/" + x1011 + "... (4017 bytes)'"},
      {"/nonexistent/???.lua", "\n\tno file '/nonexistent/" + x1011 + "... (6017 bytes)'"},
      {"/nonexistent/" + std::string(3000, '?') + ".lua",
       "\n\tno file '/nonexistent/" + x1011 + "... (6000017 bytes)'"},
  };
  for (const auto& [path, line] : tried) {
    auto run = run_script("package.path = '" + path + "' require(('x'):rep(2000))");
    EXPECT_NE(run.error().find(line), std::string::npos) << path << "\n got: " << run.error().substr(0, 3000);
  }
  // A function's name in the traceback is the script's own text too.
  const std::string name(2000, 'f');
  auto run = run_script("local t = {} function t." + name + "() signal('x') end t." + name + "()");
  EXPECT_NE(run.error().find("in function '" + std::string(1024, 'f') + "... (2000 bytes)'"),
            std::string::npos)
      << run.error().substr(0, 200);
}

TEST(Runner, SignalRepeatPrevValueRunsExecutionDoneOnce) {
  auto run = run_script(
      "n = 0\n"
      "function _execution_done() n = n + 1; update_source_args({'done'}, n) end\n"
      "signal('RepeatPrevValue')\n"
      "return 1");
  ASSERT_TRUE(run.done);
  ASSERT_EQ(run.events.size(), 2u) << run.error();
  EXPECT_EQ(run.events[0].get_if<SetSourceArgsEvent>()->value.to_json(), "1");
  ASSERT_EQ(run.events[1].kind(), Event::Kind::RepeatPreviousValue);
  EXPECT_EQ(run.events[1].origin_id(), ItemId::item(1));

  // A signal caught and raised again is still the signal.
  EXPECT_EQ(run_script("local ok, e = pcall(signal, 'RepeatPrevValue') error(e)")
                .count(Event::Kind::RepeatPreviousValue),
            1u);
  // The failure of `_execution_done` replaces the signal.
  auto failing = run_script("function _execution_done() error('done failed') end signal('RepeatPrevValue')");
  EXPECT_TRUE(failing.error().starts_with("runtime error: [string \"script\"]:1: done failed"))
      << failing.error();
  // A bad argument fails before `_execution_done` runs.
  auto bad = run_script("function _execution_done() update_source_args({'ran'}, 1) end signal({})");
  EXPECT_EQ(bad.count(Event::Kind::SetSourceArgs), 0u);
  EXPECT_TRUE(bad.error().starts_with("bad argument #1 to 'signal'"));
}

TEST(Runner, ExecutionDone) {
  auto runs = run_script("_execution_done = 5 return 2");
  EXPECT_EQ(runs.value_json(), "2");
  auto called = run_script("function _execution_done() update_source_args({'x'}, 1) end return 2");
  EXPECT_EQ(called.count(Event::Kind::SetSourceArgs), 1u);
  EXPECT_EQ(called.value_json(), "2");
  auto failing = run_script("function _execution_done() error('late') end return 2");
  EXPECT_EQ(failing.value(), nullptr);
  EXPECT_TRUE(failing.error().starts_with("runtime error: [string \"script\"]:1: late\nstack traceback:"))
      << failing.error();
  // The runner looks the marker up raw, past an __index the script gave its
  // globals: one that raises still lets the job give its value, and a signal
  // its own outcome.
  const std::string raising = "setmetatable(_G, {__index = function(t, k) error('boom') end}) ";
  EXPECT_EQ(run_script(raising + "return 1").value_json(), "1");
  EXPECT_TRUE(run_script(raising + "signal('Other')").error().starts_with("SIG:Other"));
  EXPECT_EQ(run_script(raising + "signal('RepeatPrevValue')").count(Event::Kind::RepeatPreviousValue), 1u);
  // A later script is skipped after a failing one.
  auto stopped = run_scripts_of({"error('first')", "update_source_args({'second'}, 1)"});
  EXPECT_EQ(stopped.count(Event::Kind::SetSourceArgs), 0u);
}

TEST(Runner, TimeOutOfWaitingAndBusyScripts) {
  struct Case {
    const char* script;
  };
  const Case cases[] = {
      {"sleep(5)"},
      {"while true do end"},
      {"while true do pcall(function() while true do end end) end"},
      {"while true do pcall(error, 'x') end"},
      {"local co = coroutine.create(function() while true do end end)\n"
       "while true do coroutine.resume(co) end"},
      {"while true do xpcall(function() while true do end end, function() while true do end end) end"},
      {"with_timeout(100000, function() while true do pcall(function() while true do end end) end end)"},
      {"while true do load(function() while true do end end) end"},
      {"while true do xpcall(error, function() while true do end end) end"},
  };
  for (const auto& c : cases) {
    auto [job, rx] = make_job({c.script});
    job.timeout = 300ms;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.script;
    ASSERT_EQ(run.events.size(), 1u) << c.script;
    EXPECT_EQ(run.error(), "Lua script runner timeout:\n\tdeadline has elapsed") << c.script;
    // Well before the rig stops waiting: the deadline ended the run.
    EXPECT_LT(run.took, 5s) << c.script;
  }
  // A run that finishes wins even over a deadline that has already passed.
  auto [job, rx] = make_job({"return 1"});
  job.timeout = 0ms;
  EXPECT_EQ(run_job(std::move(job), std::move(rx)).value_json(), "1");
}

TEST(Runner, WaitingJobsRunSideBySide) {
  const auto start = std::chrono::steady_clock::now();
  auto [a, rx_a] = make_job({"sleep(1) return 'a'"});
  auto [b, rx_b] = make_job({"sleep(1) return 'b'"});
  ScriptRunner::instance().submit(std::move(a));
  ScriptRunner::instance().submit(std::move(b));
  auto run_a = collect(rx_a, start);
  auto run_b = collect(rx_b, start);
  EXPECT_EQ(run_a.value_json(), R"("a")");
  EXPECT_EQ(run_b.value_json(), R"("b")");
  EXPECT_GE(run_b.took, 990ms);
  EXPECT_LT(run_b.took, 1990ms) << "one after the other they would take two seconds";
}

TEST(Runner, SuspendingCallsWhereLuaCannotYield) {
  // The stock message, and nothing left running: the job ends at once.
  auto in_pcall = run_script("local ok, e = pcall(sleep, 1) return {ok, e}");
  EXPECT_EQ(in_pcall.value_json(), R"([false,"attempt to yield across metamethod/C-call boundary"])");
  EXPECT_LT(in_pcall.took, 990ms) << "the refused wait must not sleep";
  EXPECT_EQ(run_script("local ok, t = pcall(now) return ok and t > 0").value_json(), "true");
  auto in_metamethod = run_script(
      "local t = setmetatable({}, {__index = function() sleep(1) end}) local ok, e = pcall(function() "
      "return t.x end) return e");
  EXPECT_EQ(in_metamethod.value_json(), R"("attempt to yield across metamethod/C-call boundary")");
  auto in_iterator = run_script("for k in function() sleep(1) end do end");
  EXPECT_NE(in_iterator.error().find("attempt to yield across metamethod/C-call boundary"), std::string::npos)
      << in_iterator.error();

  // A coroutine of the script's own gets a clear error instead of the yield.
  auto in_coroutine = run_script("return coroutine.wrap(function() sleep(1) return 'woke' end)()");
  EXPECT_TRUE(
      in_coroutine.error().starts_with("cannot wait in 'sleep' inside a coroutine created by the script"))
      << in_coroutine.error();
  auto resumed = run_script(
      "local ok, e = coroutine.resume(coroutine.create(function() sleep(1) end)) return tostring(e)");
  EXPECT_NE(resumed.value_json().find("cannot wait in 'sleep'"), std::string::npos);
  // The job's own coroutine cannot be resumed by the script.
  auto own = run_script(
      "local me = coroutine.running() return with_timeout(1000, function() return coroutine.resume(me) end)");
  EXPECT_EQ(own.value_json(), "false");
  // Waiting inside `_execution_done`, an ordinary call, is refused too.
  auto done = run_script("function _execution_done() sleep(1) end return 1");
  EXPECT_TRUE(done.error().starts_with("runtime error: attempt to yield across metamethod/C-call boundary"))
      << done.error();
}

TEST(Runner, WithTimeout) {
  struct Case {
    const char* script;
    const char* json;
  };
  const Case cases[] = {
      {"return with_timeout(1000, function(x) return x * 2 end, 5)", "10"},
      {"return {with_timeout(1000, function() return 1, 2, 3 end)}", "[1,2,3]"},
      {"return {with_timeout(1000, function(...) return select('#', ...) end, 1, 2)}", "[1]"},
      {"return {with_timeout(1000, function(...) return select('#', ...) end, nil)}", "[0]"},
      {"return with_timeout(1000, function() sleep(0) return with_timeout(1000, function() return 'in' end) "
       "end)",
       R"("in")"},
      // Busy code cannot be interrupted by the call's own timer.
      {"return with_timeout(10, function() local t = os.clock() while os.clock() - t < 0.2 do end return "
       "'done' "
       "end)",
       R"("done")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_script(c.script).value_json(), c.json) << c.script;

  auto failed = run_script("with_timeout(1000, function() error('inner') end)");
  EXPECT_TRUE(failed.error().starts_with("runtime error: [string \"script\"]:1: inner")) << failed.error();
  auto timed_out = run_script("with_timeout(100, function() sleep(1) update_source_args({'late'}, 1) end)");
  EXPECT_TRUE(timed_out.error().starts_with("runtime error: Function execution timed out after 100ms"))
      << timed_out.error();
  EXPECT_EQ(timed_out.count(Event::Kind::SetSourceArgs), 0u);
  EXPECT_LT(timed_out.took, 990ms) << "the call's time-out, not the inner sleep, ends it";
  // The abandoned call leaves nothing behind that would run later.
  auto caught = run_script(
      "local ok = pcall(function() return 1 end)\n"
      "local r = {with_timeout(1000, function() return with_timeout(50, function() sleep(1) "
      "update_source_args({'late'}, 1) end) end)}\n"
      "return r");
  EXPECT_TRUE(caught.error().starts_with("runtime error: Function execution timed out after 50ms"));
}

TEST(Runner, UpdateSourceArgs) {
  auto run = run_script("update_source_args({'a', 'b'}, 5) update_source_args({}, nil) return 1");
  ASSERT_EQ(run.events.size(), 3u);
  const auto* first = run.events[0].get_if<SetSourceArgsEvent>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key_path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->value.to_json(), "5");
  EXPECT_EQ(first->origin_id, ItemId::item(1));
  const auto* second = run.events[1].get_if<SetSourceArgsEvent>();
  EXPECT_TRUE(second->key_path.empty());
  EXPECT_TRUE(second->value.is_null());

  auto bad = run_script("update_source_args('a', 5)");
  EXPECT_EQ(bad.count(Event::Kind::SetSourceArgs), 0u);
  EXPECT_TRUE(bad.error().starts_with("bad argument #1 to 'update_source_args'")) << bad.error();
  auto self = run_script("local t = {} t.t = t update_source_args({'a'}, t)");
  EXPECT_TRUE(self.error().starts_with("bad argument #2 to 'update_source_args'")) << self.error();
}

TEST(Runner, TracePrint) {
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"nil, true, 3.0, 2.5, 'x', {}", "nil\ttrue\t3\t2.5\tx\t<table>"},
      {"1e-300, -0.0, 1e-7, 1e19", "0\t0\t0.0000001\t10000000000000000000"},
      {"0/0, 1/0, -1/0", "NaN\tinf\t-inf"},
      {"print, coroutine.create(function() end), io.stdout", "<function>\t<thread>\t<userdata>"},
      {"select(2, pcall(time.parse, 'x'))", "<error>"},
      {"'a\\255b'",
       "a\xEF\xBF\xBD"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [job, rx] = make_job({std::string("print(") + c.args + ") return 1"});
    job.enable_trace = true;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_EQ(run.events.size(), 2u) << c.args << run.error();
    const auto* log = run.events[0].get_if<LogEvent>();
    ASSERT_NE(log, nullptr) << c.args;
    EXPECT_EQ(log->message, c.text) << c.args;
  }
  // Without the trace switch print reaches no event; a job global replaces it.
  EXPECT_EQ(run_script("print('quiet') return 1").events.size(), 1u);
  auto [job, rx] = make_job({"return print"});
  job.enable_trace = true;
  job.globals = Object::from_pairs({{"print", Value::from_string("mine")}});
  EXPECT_EQ(run_job(std::move(job), std::move(rx)).value_json(), R"("mine")");
}

TEST(Runner, GlobalsAndIdent) {
  auto [job, rx] = make_job({"return {a, _G['x.y'], EXEC_IDENT}"});
  job.globals = Object::from_pairs({{"a", Value::from_i64(1)}, {"x.y", Value::from_string("dotted")}});
  job.ident = "Item(42)";
  EXPECT_EQ(run_job(std::move(job), std::move(rx)).value_json(), R"j([1,"dotted","Item(42)"])j");
  EXPECT_EQ(run_script("return EXEC_IDENT == nil").value_json(), "true");
  // A job global may replace an API entry.
  auto [replaced, rx2] = make_job({"return now"});
  replaced.globals = Object::from_pairs({{"now", Value::from_i64(3)}});
  EXPECT_EQ(run_job(std::move(replaced), std::move(rx2)).value_json(), "3");
}

TEST(Runner, MemoryCapEndsOnlyThatJob) {
  auto [job, rx] = make_job({"local t = {} while true do t[#t + 1] = string.rep('x', 1e5) .. #t end"});
  job.memory_limit = std::size_t{16} << 20;
  auto run = run_job(std::move(job), std::move(rx));
  EXPECT_EQ(run.error(), "memory error: not enough memory");
  // A refused allocation inside pcall is an ordinary error the script sees.
  auto [small, rx_small] = make_job({"local ok = pcall(string.rep, 'x', 2^26) return ok"});
  small.memory_limit = std::size_t{16} << 20;
  EXPECT_EQ(run_job(std::move(small), std::move(rx_small)).value_json(), "false");
  EXPECT_EQ(run_script("return 'still here'").value_json(), R"("still here")");
  // The default cap holds too. Filling it touches 256 MiB, which takes a while
  // on a busy machine.
  auto [big, rx_big] = make_job({"local s = 'x' while true do s = s .. s end"});
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(big));
  EXPECT_EQ(collect(rx_big, start).error(), "memory error: not enough memory");
}

TEST(Runner, Sandbox) {
  struct Case {
    const char* script;
    const char* json;
  };
  const Case cases[] = {
      {"return {os.execute == nil, io.popen == nil, debug == nil, package.loaders[4] == nil}",
       "[true,true,true,true]"},
      {"return select(2, pcall(os.exit, 1))", R"("os.exit is disabled: a script cannot end the agent")"},
      {"return select(2, pcall(package.loadlib, 'libc.so.6', 'puts'))",
       R"("package.loadlib is disabled in safe mode")"},
      {"return select(2, loadstring(string.dump(function() return 1 end)))",
       R"("binary chunks are not accepted")"},
      {"local s = string.dump(function() return 1 end) local done = false\n"
       "return select(2, load(function() if done then return nil end done = true return s end))",
       R"("binary chunks are not accepted")"},
      {"return loadstring('return 7')()", "7"},
      {"return select(2, pcall(require, 'no_such_module_here')):find(\"can't load C modules in safe mode\", "
       "1, "
       "true) ~= nil",
       "true"},
      {"return package.loaders[3]('x')", R"("\n\tcan't load C modules in safe mode")"},
      {"return select(2, pcall(string.find, string.rep('a', 200000), string.rep('a?', 100000)))",
       R"("pattern too complex")"},
      {"return select(2, pcall(string.gsub, 'x', string.rep('(x?)', 1000), ''))", R"("too many captures")"},
      {"return {('a-b'):find('-', 1, true), ('a1b22'):gsub('%d+', '#'), ('k=v'):match('(%w+)=(%w+)')}",
       R"([2,"a#b#","k","v"])"},
      {"return {newproxy == nil, getmetatable(io.stdout), getmetatable(time.parse('2024-01-02T03:04:05Z'))}",
       "[true,false,false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_script(c.script).value_json(), c.json) << c.script;

  // Files holding compiled chunks are refused by loadfile, dofile and require.
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/binchunk.lua";
  auto writer = run_script("local f = assert(io.open('" + path +
                           "', 'wb')) f:write(string.dump(function() return 1 end)) f:close() return 1");
  ASSERT_EQ(writer.value_json(), "1");
  EXPECT_EQ(run_script("return select(2, loadfile('" + path + "'))").value_json(),
            R"("binary chunks are not accepted")");
  EXPECT_NE(run_script("dofile('" + path + "')").error().find("binary chunks are not accepted"),
            std::string::npos);
  auto required =
      run_script("package.path = '" + dir + "/?.lua' return select(2, pcall(require, 'binchunk'))");
  EXPECT_NE(required.value_json().find("binary chunks are not accepted"), std::string::npos)
      << required.value_json();
  std::ofstream(dir + "/textmod.lua") << "#!/usr/bin/lua\nreturn {v = 3}\n";
  EXPECT_EQ(run_script("package.path = '" + dir + "/?.lua' return require('textmod').v").value_json(), "3");
  std::remove(path.c_str());
  std::remove((dir + "/textmod.lua").c_str());
  // A compiled job script is refused outright.
  auto compiled = run_script("\x1bLua");
  EXPECT_TRUE(compiled.error().starts_with("syntax error: ")) << compiled.error();
}

// Module tables and the rarer standard libraries are built in a state when a
// job first reads them; every job still starts from its own fresh ones, and a
// script cannot tell that they were not there from the start.
TEST(Runner, GlobalsBuiltOnFirstUse) {
  EXPECT_EQ(run_script("json.extra = 1 math.pi = 3 os.extra = true return 1").value_json(), "1");
  struct Case {
    const char* script;
    const char* json;
  };
  const Case cases[] = {
      // Nothing of the job before.
      {"return {json.extra == nil, math.pi > 3.14, os.extra == nil}", "[true,true,true]"},
      // Every name is there for those that look at the globals as a whole.
      {"local seen = {} for k in pairs(_G) do seen[k] = true end\n"
       "return {seen.json == true, seen.os == true, seen.io == true, seen.now == true, seen.string == true}",
       "[true,true,true,true,true]"},
      {"local n = 0 for k in next, _G do if k == 'snmp' or k == 'math' then n = n + 1 end end return n", "2"},
      {"return {rawget(_G, 'json') ~= nil, rawget(_G, 'sleep') ~= nil, getmetatable(_G) == nil}",
       "[true,true,true]"},
      // An assignment before the first read replaces the name for good.
      {"json = nil os = 5 return {json == nil, os}", "[true,5]"},
      {"local a = tcp tcp = nil return {a ~= nil, tcp == nil}", "[true,true]"},
      {"rawset(_G, 'math', nil) return math == nil", "true"},
      // require finds the standard libraries, the same table as the global.
      {"return {require('os') == os, require('math').floor(2.5), require('io') == io}", "[true,2,true]"},
      // A script's own metatable on the globals takes over, with every name still there.
      {"setmetatable(_G, {__index = function() return 'dflt' end}) return {type(json), type(sleep), no_such}",
       R"(["table","function","dflt"])"},
      // Global functions that suspend are built on first use too.
      {"return with_timeout(1000, function() return 4 end)", "4"},
      {"return type(snmp.getex)", R"("function")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_script(c.script).value_json(), c.json) << c.script;
}

}  // namespace
}  // namespace va::script
