// The log, store, registry, json, process and system tables, run as scripts
// on the process-wide runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "collector/src/agent_info/agent_info.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/sysinfo/sysinfo.hpp"
#include "script/tests/core_modules/rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// --- log -----------------------------------------------------------------------------

struct Line {
  // One captured record, with defaulted equality so that whole vectors of them can be compared.
  log::Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};
// Lets gtest print a Line when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << log::level_name(l.level) << " " << l.message;
}

std::vector<Line> lua_lines(const log::CaptureSink& sink) {
  std::vector<Line> out;
  for (const auto& e : sink.entries()) {
    // Keeps only the script's records. It drops the purge-loop notice, which the first script
    // state of the process logs, so cases do not depend on which test ran first.
    if (e.target == "lua" && e.message != "Spawning cache purge loop") out.push_back({e.level, e.message});
  }
  return out;
}

TEST(LogModule, RecordsCarryTheIdentAndTheArgumentsDisplayForms) {
  using L = log::Level;
  struct Case {
    const char* script;
    std::vector<Line> lines;
  };
  // Arguments are joined by tabs after the ident in brackets. nil, functions and 1/0 show as
  // <null>, an empty table as <object>, and a no-argument call as the bare prefix.
  const Case cases[] = {
      {"log.info()", {{L::Info, "[lua] "}}},
      {"log.info('a', nil, 3, 0.5, true)", {{L::Info, "[lua] a\t<null>\t3\t0.5\ttrue"}}},
      {"log.warn({1, 2}, {x = 1}, {}, print, 1/0)",
       {{L::Warn, "[lua] <array>\t<object>\t<object>\t<null>\t<null>"}}},
      {"log.info('a\\255b')",
       {{L::Info,
         "[lua] a\xEF\xBF\xBD"
         "b"}}},
      {"log.set_ident('probe') log.error('x') log.debug('y')",
       {{L::Error, "[probe] x"}, {L::Debug, "[probe] y"}}},
      {"log.set_ident(42) log.info(1) log.set_ident('') log.info(2)",
       {{L::Info, "[42] 1"}, {L::Info, "[] 2"}}},
      // A refused ident leaves the last one in place.
      {"log.set_ident('keep') local a = pcall(log.set_ident, {}) local b = pcall(log.set_ident) "
       "local c = pcall(log.set_ident, 'a\\255') log.info(a, b, c)",
       {{L::Info, "[keep] false\tfalse\tfalse"}}},
  };
  for (const auto& c : cases) {
    // Trace level, so debug records are captured too.
    log::ScopedCapture capture(log::Level::Trace);
    auto run = run_item(c.script, ItemId::item(1));
    EXPECT_EQ(run.error(), "") << c.script;
    EXPECT_EQ(lua_lines(capture.sink()), c.lines) << c.script;
  }
}

// At Info, log.debug writes nothing, yet the table that holds itself still makes the call fail,
// exactly as log.info does.
TEST(LogModule, FilteredLevelsWriteNothingButStillCheckTheArguments) {
  log::ScopedCapture capture(log::Level::Info);
  auto run = run_item(
      "log.debug('x') local t = {} t.t = t local ok = pcall(log.debug, t) local ok2 = pcall(log.info, t) "
      "return {ok, ok2}",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[false,false]");
  EXPECT_TRUE(lua_lines(capture.sink()).empty());
}

// The ident set by the first job does not carry over to the second, which logs as "[lua]".
TEST(LogModule, EveryJobStartsWithTheDefaultIdent) {
  log::ScopedCapture capture(log::Level::Info);
  run_item("log.set_ident('first')", ItemId::item(1));
  run_item("log.info('x')", ItemId::item(1));
  EXPECT_EQ(lua_lines(capture.sink()), (std::vector<Line>{{log::Level::Info, "[lua] x"}}));
}

// --- store and registry --------------------------------------------------------------

TEST(StoreAndRegistry, ScriptsSeeTheMapsRules) {
  struct Case {
    const char* script;
    const char* value;
  };
  // A key never stored gives two nils, and a stored nil gives a number time. A per-item key is
  // stored under "Item(42)" plus the key. Number keys become texts, so 5 is read back as '5'.
  // Deleting a missing key returns nothing. Changing a table that was read leaves the stored one
  // as it was, and a function is stored as nil.
  const Case cases[] = {
      {"local v, t = store.get('sr-never') return {v == nil, t == nil, select('#', store.get('sr-never'))}",
       "[true,true,2]"},
      // A stored nil is an entry: its time is there.
      {"store.put('sr-nil', nil) local v, t = store.get('sr-nil') return {v == nil, type(t)}",
       "[true,\"number\"]"},
      // The per-item key is the identity followed by the key.
      {"store.put('total', 7) return store.get_global('Item(42)total')", "7"},
      {"registry.put('sr-sep', 1) return store.get_global('sr-sep') == nil", "true"},
      {"store.put_global('sr-two', 1) store.put_global('sr-two', 2) local v, t = store.get_global('sr-two') "
       "return {v, math.abs(t - now()) <= 1, math.floor(t) == t}",
       "[2,true,true]"},
      {"registry.put(5, 'five') return registry.get('5')", "\"five\""},
      {"return select('#', registry.delete('sr-missing'))", "0"},
      {"registry.put('sr-d', 1) registry.delete('sr-d') return registry.get('sr-d') == nil", "true"},
      {"store.put('sr-d', 1) store.delete('sr-d') return store.get('sr-d') == nil", "true"},
      {"store.put_global('sr-d', 1) store.delete_global('sr-d') return store.get_global('sr-d') == nil",
       "true"},
      {"store.put_global('sr-t', {1, 2}) local a = store.get_global('sr-t') a[1] = 9 "
       "return store.get_global('sr-t')",
       "[1,2]"},
      {"store.put_global('sr-f', print) local v, t = store.get_global('sr-f') return {v == nil, type(t)}",
       "[true,\"number\"]"},
  };
  // Every case runs as Item(42), the identity the per-item key case relies on.
  for (const auto& c : cases) {
    EXPECT_EQ(run_item(c.script, ItemId::item(42)).value_json(), c.value) << c.script;
  }
}

TEST(StoreAndRegistry, RefusedArgumentsChangeNothing) {
  // Each refused call fails and returns its error, and "sr-keep" still reads 1 at the end.
  auto run = run_item(
      "registry.put('sr-keep', 1) "
      "local t = {} t.t = t "
      "local ok1, e1 = pcall(registry.put, 'sr-keep', t) "
      "local ok2, e2 = pcall(store.put, {}, 2) "
      "local ok3, e3 = pcall(store.get) "
      "local ok4, e4 = pcall(registry.get, 'a\\255') "
      "return {ok1, tostring(e1):match('^bad argument #2') ~= nil, ok2, "
      "tostring(e2):match('^bad argument #1 .*expected string or number') ~= nil, ok3, ok4, "
      "tostring(e4):match('utf%-8') ~= nil, (registry.get('sr-keep'))}",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[false,true,false,true,false,false,true,1]");
}

TEST(StoreAndRegistry, PerItemValuesBelongToTheirItem) {
  // Item 101's per-item value is hidden from store.get in item 102, but item 102 can still read it
  // under its full global key.
  run_item("store.put('own', 'one') store.put_global('both', 'g')", ItemId::item(101));
  EXPECT_EQ(
      run_item(
          "return {store.get('own') == nil, store.get_global('both'), (store.get_global('Item(101)own'))}",
          ItemId::item(102))
          .value_json(),
      "[true,\"g\",\"one\"]");
  EXPECT_EQ(run_item("return store.get('own')", ItemId::item(101)).value_json(), "\"one\"");
  // Without an identity the key is used as it is.
  auto run = run_scripts_of({"store.put('sr-plain', 3) return store.get_global('sr-plain')"});
  EXPECT_EQ(run.value_json(), "3");
}

// --- json ----------------------------------------------------------------------------

TEST(JsonModule, Encode) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // nil and a missing argument both give "null", as do 1/0 and functions. Object keys are sorted,
  // an empty table is {}, and invalid bytes are replaced.
  const Case cases[] = {
      {"nil", "null"},
      {"", "null"},
      {"true", "true"},
      {"5", "5"},
      {"-0.5", "-0.5"},
      {"1/0", "null"},
      {"print", "null"},
      {"{}", "{}"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{b = 1, a = 2}", "{\"a\":2,\"b\":1}"},
      {"{a = {1, {c = 'x'}}, z = false}", "{\"a\":[1,{\"c\":\"x\"}],\"z\":false}"},
      {"'a\"b\\\\c\\n'", "\"a\\\"b\\\\c\\n\""},
      {"'a\\255'", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // json.encode returns a text, so the text itself is compared rather than its JSON form.
    auto run = run_item(std::string("return json.encode(") + c.expr + ")", ItemId::item(1));
    const Value* v = run.value();
    ASSERT_NE(v, nullptr) << c.expr << ": " << run.error();
    EXPECT_EQ(v->as_str().value_or("<not text>"), c.text) << c.expr;
  }
}

TEST(JsonModule, Decode) {
  struct Case {
    const char* script;
    const char* value;
  };
  // A null member drops its key, so the object decodes as empty. A number argument is taken as its
  // text. 127 nested arrays still decode, while 128 fail in the next test.
  const Case cases[] = {
      {"return json.decode('[1,2,3]')", "[1,2,3]"},
      {"return json.decode('null') == nil", "true"},
      {"return json.decode('{\"a\":1}').a", "1"},
      {"return next(json.decode('{\"a\":null}')) == nil", "true"},
      {"return json.decode(' 7 \\n')", "7"},
      {"return json.decode(7)", "7"},
      {"return json.decode('\"\\\\u00e9\"')", "\"\xC3\xA9\""},
      // Beyond 64 bits an integer reads as a float.
      {"local x = json.decode('18446744073709551616') return {x == 2^64, x > 2^63}", "[true,true]"},
      {"return json.decode(string.rep('[', 127) .. string.rep(']', 127)) ~= nil", "true"},
      // Both work inside pcall: they never wait.
      {"return {pcall(json.decode, '[true]')}", "[true,[true]]"},
      {"local t = {n = 1.5, s = 'x', l = {1, 2, {b = true}}} local r = json.decode(json.encode(t)) "
       "return {r.n, r.s, r.l[3].b, #r.l}",
       "[1.5,\"x\",true,3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_item(c.script, ItemId::item(1)).value_json(), c.value) << c.script;
  }
}

TEST(JsonModule, DecodeFailuresTellTheFaultAndItsPlace) {
  struct Case {
    const char* arg;
    const char* begins;
  };
  const Case cases[] = {
      {"''", "EOF while parsing a value at line 1 column 0"},
      {"'[1,'", "EOF while parsing a value at line 1 column 3"},
      {"'1 2'", "trailing characters at line 1 column 3"},
      {"'[1,]'", "trailing comma at line 1 column 4"},
      {"string.rep('[', 128) .. string.rep(']', 128)", "recursion limit exceeded at line 1 column 128"},
  };
  // Each case is a failure caught by pcall. rfind at position 0 checks that the message begins
  // with the expected place.
  for (const auto& c : cases) {
    auto run =
        run_item(std::string("local ok, e = pcall(json.decode, ") + c.arg + ") return {ok, tostring(e)}",
                 ItemId::item(1));
    const Value* v = run.value();
    ASSERT_NE(v, nullptr) << run.error();
    const auto& items = *v->as_array();
    EXPECT_EQ(items[0].as_bool(), false);
    const std::string text(items[1].as_str().value_or(""));
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text;
  }
  // Uncaught, it ends the job with that text.
  auto run = run_item("return json.decode('')", ItemId::item(1));
  EXPECT_EQ(run.error().rfind("EOF while parsing a value at line 1 column 0\nstack traceback:", 0), 0u)
      << run.error();
  // A table that holds itself is refused as a bad argument.
  auto refused = run_item("local t = {} t.t = t return json.encode(t)", ItemId::item(1));
  EXPECT_EQ(refused.error().rfind("bad argument #1 to 'json.encode'", 0), 0u) << refused.error();
}

// --- process -------------------------------------------------------------------------

TEST(ProcessModule, ResultsOfFinishedPrograms) {
  struct Case {
    const char* call;
    const char* value;  // {output, error} with nil as false
  };
  // On success, standard error is ignored. On a non-zero exit, the output is nil and the error is
  // standard output, a newline, then standard error, which is why exit 1 alone gives "\n". Output
  // past 16777216 bytes fails.
  const Case cases[] = {
      {"process.exec('sh', '-c', 'echo ok; echo warning >&2')", "[\"ok\\n\",false]"},
      {"process.exec('sh', '-c', 'printf x; printf y >&2; exit 3')", "[false,\"x\\ny\"]"},
      {"process.exec('sh', '-c', 'exit 1')", "[false,\"\\n\"]"},
      {"process.exec('printf', '%s|', 'a b', 'c')", "[\"a b|c|\",false]"},
      {"process.exec('printf', 7)", "[\"7\",false]"},
      {"process.exec('printf', 'a\\\\377b')",
       "[\"a\xEF\xBF\xBD"
       "b\",false]"},
      // Standard input is /dev/null: a reader of it ends at once.
      {"process.exec('cat')", "[\"\",false]"},
      {"process.exec('no-such-program-here')", "[false,\"No such file or directory\"]"},
      {"process.exec('/nonexistent/x')", "[false,\"No such file or directory\"]"},
      {"process.exec('/etc')", "[false,\"Permission denied\"]"},
      {"process.exec('/etc/passwd')", "[false,\"Permission denied\"]"},
      {"process.exec('head', '-c', '17000000', '/dev/zero')",
       "[false,\"program output exceeds the limit of 16777216 bytes\"]"},
  };
  for (const auto& c : cases) {
    // nil turns into false, so the JSON array keeps both places.
    auto run =
        run_item(std::string("local o, e = ") + c.call + " return {o or false, e or false}", ItemId::item(1));
    EXPECT_EQ(run.value_json(), c.value) << c.call;
  }
}

// The output counts against the job's memory: past the room the job has
// left, the call fails with the memory error before the output is all in;
// within it, the output arrives whole.
TEST(ProcessModule, OutputCountsAgainstTheJobsMemory) {
  // The job has 8 MiB: 6,000,000 bytes of output do not fit in the room left, while 1,000,000 do
  // and are counted with #.
  const struct {
    const char* bytes;
    const char* expected;
  } cases[] = {
      {"6000000", "memory error: not enough memory"},
      {"1000000", "1000000"},
  };
  for (const auto& c : cases) {
    auto [job, rx] =
        make_job({std::string("return #process.exec('head', '-c', '") + c.bytes + "', '/dev/zero')"});
    job.memory_limit = std::size_t{8} << 20;
    auto run = run_job(std::move(job), std::move(rx));
    // Shows the value when there is one, and otherwise the error, so both kinds of case share one
    // comparison.
    EXPECT_EQ(run.value() ? run.value_json() : run.error(), c.expected) << c.bytes;
  }
}

// A name that matches no program (or one that may not be run) answers at
// once, without waiting, so inside pcall too; a program that exists must be
// waited for, so inside pcall the call fails where it cannot suspend and
// nothing starts.
TEST(ProcessModule, InsidePcallAMissingProgramAnswersAndAnExistingOneStartsNothing) {
  const std::string mark = ::testing::TempDir() + "/exec_in_pcall_started";
  // The mark file appears only if a program actually ran; the check at the end relies on its
  // absence.
  std::remove(mark.c_str());
  const std::string yield_error = "[false,\"attempt to yield across metamethod/C-call boundary\",\"nil\"]";
  struct Case {
    std::string call;
    std::string value;  // pcall's results as texts
  };
  // Missing and refused programs answer inside pcall. Existing ones, by name or by path, fail with
  // the yield error. A call with no arguments is a plain error, and a coroutine's own call answers
  // like pcall's.
  const Case cases[] = {
      {"pcall(process.exec, 'no-such-program-here')", "[true,\"nil\",\"No such file or directory\"]"},
      {"pcall(process.exec, '/nonexistent/prog', 'x')", "[true,\"nil\",\"No such file or directory\"]"},
      {"pcall(process.exec, '/etc')", "[true,\"nil\",\"Permission denied\"]"},
      {"pcall(process.exec, '/etc/passwd')", "[true,\"nil\",\"Permission denied\"]"},
      {"pcall(process.exec, 'sh', '-c', 'touch " + mark + "')", yield_error},
      {"pcall(process.exec, '/bin/sh', '-c', 'touch " + mark + "')", yield_error},
      {"pcall(process.exec)", "[false,\"Not enough arguments to function exec\",\"nil\"]"},
      // A coroutine of the script's own cannot wait either.
      {"pcall(coroutine.wrap(function() return process.exec('/nonexistent/prog') end))",
       "[true,\"nil\",\"No such file or directory\"]"},
  };
  for (const auto& c : cases) {
    auto run =
        run_item("local ok, a, b = " + c.call + " return {ok, tostring(a), tostring(b)}", ItemId::item(1));
    EXPECT_EQ(run.value_json(), c.value) << c.call;
  }
  // Gives any program that did start time to create the mark.
  std::this_thread::sleep_for(100ms);
  struct stat st {};
  EXPECT_NE(::stat(mark.c_str(), &st), 0) << "the program ran";
}

TEST(ProcessModule, RefusedCallsFail) {
  // Outside pcall, refused calls end the job with their error.
  auto none = run_item("process.exec()", ItemId::item(1));
  EXPECT_EQ(none.error().rfind("runtime error: Not enough arguments to function exec", 0), 0u)
      << none.error();
  auto bad = run_item("process.exec('echo', {})", ItemId::item(1));
  EXPECT_EQ(bad.error().rfind("bad argument #2 to 'process.exec' (expected string or number", 0), 0u)
      << bad.error();
}

TEST(ProcessModule, AnAbandonedProgramIsKilledWithItsGroupAndReaped) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    const char* error_begins;
  };
  const std::string pids = ::testing::TempDir() + "/exec_abandoned_pids";
  // The shell records itself and a child of its own, then waits.
  const std::string program = "process.exec('sh', '-c', 'sleep 61.4321 & echo $$ $! > " + pids + "; wait')";
  // The job's own timeout, and with_timeout's 500 ms inside a job allowed 20 seconds; each must
  // kill the program.
  const Case cases[] = {
      {"job time-out", program, 1000ms, "Lua script runner timeout"},
      {"with_timeout", "with_timeout(500, function() return " + program + " end)", 20000ms,
       "runtime error: Function execution timed out after 500ms"},
  };
  for (const auto& c : cases) {
    std::remove(pids.c_str());
    auto start = std::chrono::steady_clock::now();
    auto run = run_item(c.script, ItemId::item(1), c.timeout);
    EXPECT_EQ(run.error().rfind(c.error_begins, 0), 0u) << c.name << ": " << run.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    std::ifstream in(pids);
    int shell_pid = 0, sleeper_pid = 0;
    in >> shell_pid >> sleeper_pid;
    ASSERT_GT(shell_pid, 0) << c.name;
    ASSERT_GT(sleeper_pid, 0) << c.name;
    // The program is this process's child: not even a zombie may be left
    // once the reaper has seen it end.
    for (int i = 0; i < 250 && process_exists(shell_pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_exists(shell_pid)) << c.name;
    // The rest of its group belongs to whoever adopts it once the shell is gone.
    for (int i = 0; i < 50 && process_running(sleeper_pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_running(sleeper_pid)) << c.name;
  }
}

// --- system --------------------------------------------------------------------------

TEST(SystemModule, HostNameAndKernelAreTheSystemsOwn) {
  // The expected texts come from the host's own commands, with their final newlines trimmed.
  const std::string host = trim_newline(shell("hostname"));
  const std::string kernel = trim_newline(shell("uname -r"));
  auto run = run_item(
      "local e = system.env() return {system.hostname(), e.kernel_version, e.os_type, type(e.os_name), "
      "type(e.os_version)}",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[\"" + host + "\",\"" + kernel + "\",\"linux\",\"string\",\"string\"]");
}

// A script that picks its commands by the system's kind must take the Linux
// branch here: the Windows one would run programs this host does not have.
TEST(SystemModule, AScriptBranchingOnTheSystemKindTakesTheLinuxPath) {
  auto run = run_item(
      "if system.env().os_type == 'windows' then return 'cmd /c ver' "
      "elseif system.env().os_type == 'linux' then return 'uname -s' end return 'neither'",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "\"uname -s\"");
}

TEST(SystemModule, TheOperatingSystemIsNamedAsOsReleaseNamesIt) {
  if (shell("test -r /etc/os-release && echo yes").empty()) GTEST_SKIP() << "no /etc/os-release";
  // Sources the file in a shell. The version falls back to VERSION_ID, and to "unknown" when
  // neither is set.
  const std::string name = shell(". /etc/os-release && printf %s \"$NAME\"");
  const std::string version = shell(". /etc/os-release && printf %s \"${VERSION:-$VERSION_ID}\"");
  auto run = run_item("local e = system.env() return {e.os_name, e.os_version}", ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[" + Value::from_string(name).to_json() + "," +
                                  Value::from_string(version.empty() ? "unknown" : version).to_json() + "]");
}

TEST(SystemModule, OsReleaseFields) {
  // The text mixes comments, double and single quotes, an empty value with a CRLF ending, and an
  // unquoted value. An empty or absent field gives no answer.
  const char* text = "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION='12 (bookworm)'\nEMPTY=\"\"\r\nID=debian";
  EXPECT_EQ(platform::os_release_field(text, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(platform::os_release_field(text, "VERSION"), "12 (bookworm)");
  EXPECT_EQ(platform::os_release_field(text, "ID"), "debian");
  EXPECT_EQ(platform::os_release_field(text, "EMPTY"), std::nullopt);
  EXPECT_EQ(platform::os_release_field(text, "VERSION_ID"), std::nullopt);
  // Any bytes at all: an answer, when there is one, is never empty.
  std::mt19937 rng(7);
  const std::string alphabet = "NAME=\"'\\\n\r #x\xff";
  for (int i = 0; i < 2000; ++i) {
    std::string junk;
    for (std::size_t n = rng() % 40; n > 0; --n) junk += alphabet[rng() % alphabet.size()];
    auto field = platform::os_release_field(junk, "NAME");
    if (field) {
      EXPECT_FALSE(field->empty()) << junk;
    }
  }
}

TEST(SystemModule, TheAgentFieldAppearsOnceTheIdentityIsSet) {
  // With no identity set, env() has no agent field; the set below then adds it for the rest of the
  // process.
  EXPECT_EQ(run_item("return system.env().agent == nil", ItemId::item(1)).value_json(), "true");
  agent_info()->set(AgentInfo{"0b6e2c4a-uuid", "1.0.28"});
  // Each env() call gives a table of its own, so changing a.agent.version leaves b's as set.
  auto run = run_item(
      "local a, b = system.env(), system.env() a.agent.version = 'x' "
      "return {b.agent.uuid, b.agent.version, rawequal(a, b)}",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[\"0b6e2c4a-uuid\",\"1.0.28\",false]");
}

TEST(SystemModule, NetworksAreTheMachinesAddressesWithoutLoopback) {
  if (shell("command -v ip").empty()) GTEST_SKIP() << "no ip command";
  auto run = run_item("return system.networks()", ItemId::item(1));
  const Value* v = run.value();
  ASSERT_NE(v, nullptr) << run.error();
  std::vector<std::string> got;
  if (const auto* items = v->as_array()) {
    for (const auto& item : *items) got.emplace_back(item.as_str().value_or("?"));
  }
  // The script's order is not fixed, so the addresses are sorted before being compared with
  // ip_addresses().
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ip_addresses());
}

}  // namespace
}  // namespace va::script
