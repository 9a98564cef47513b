// The core modules in whole runs of Lua items through the luajob tool: one
// item, items side by side, repeated runs, and the agent's log file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/value/value.hpp"
#include "script/tests/core_modules/rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The tool's path comes from VA_BINARY_DIR when that is set, and otherwise from the current
// directory.
std::string luajob() {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/luajob/luajob";
}

// Each name gets its own file under gtest's temporary folder, and a second write under the same
// name replaces the first. The stream is a temporary, so it is closed, and the code flushed,
// before the path is returned.
std::string write_script(const std::string& name, const std::string& code) {
  const std::string path = ::testing::TempDir() + "/core_modules_" + name + ".lua";
  std::ofstream(path, std::ios::binary) << code;
  return path;
}

// Runs the scripts as items Item(1), Item(2), ... and gives the JSON lines.
std::string luajob_run(const std::vector<std::string>& scripts, const std::string& options = "") {
  // Options come before the scripts. The files are named item1, item2, … in the order given, which
  // matches the Item(1), Item(2), … the tool reports them as.
  std::string cmd = luajob() + " " + options;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    cmd += " " + write_script("item" + std::to_string(i + 1), scripts[i]);
  }
  // Standard input is /dev/null, so nothing the tool reads can wait on the test.
  return shell(cmd + " </dev/null");
}

// The exact line the tool writes for an item's value, newline included. Tests compare whole
// outputs byte for byte, so the key order here must match the tool's.
std::string value_line(const std::string& json_value, int item = 1) {
  return "{\"event\":\"Value\",\"origin\":\"Item(" + std::to_string(item) + ")\",\"value\":" + json_value +
         "}\n";
}
std::string done_line(int item = 1) {
  return "{\"message\":\"ItemDone\",\"origin\":\"Item(" + std::to_string(item) + ")\"}\n";
}
// Uses Value's own encoder, so quotes and escapes come out as the tool writes them.
std::string json_text(const std::string& text) {
  return Value::from_string(text).to_json();
}

// Help goes to standard output with status 0 and runs nothing; a wrong
// option is a usage error on standard error.
TEST(CoreModulesLuaJob, HelpAndUsage) {
  for (const char* flag : {"--help", "-h"}) {
    // Standard error is dropped and the exit status is appended as "status=N", so the captured
    // text shows both the help and the status.
    const std::string out = shell(luajob() + " " + flag + " </dev/null 2>/dev/null; echo status=$?");
    EXPECT_TRUE(out.starts_with("luajob: runs Lua items")) << flag << ": " << out;
    for (const char* option :
         {"--set NAME=VALUE", "--config NAME=VALUE", "--globals JSON", "--script-from-config NAME",
          "--item ID", "--no-script", "--runs N", "--log-dir DIR", "--help, -h"}) {
      EXPECT_NE(out.find(option), std::string::npos) << flag << " lacks " << option;
    }
    // No item ran, so no ItemDone line may appear.
    EXPECT_EQ(out.find("ItemDone\""), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("status=0\n")) << out;
  }
  // The order of redirections sends standard error into the capture and discards standard output,
  // so only the usage message is read.
  const std::string wrong = shell(luajob() + " --frobnicate </dev/null 2>&1 >/dev/null; echo status=$?");
  EXPECT_NE(wrong.find("luajob: unknown option --frobnicate\nusage: luajob"), std::string::npos) << wrong;
  EXPECT_TRUE(wrong.ends_with("status=2\n")) << wrong;
}

TEST(CoreModulesLuaJob, OneItem) {
  struct Case {
    std::string script;
    std::string value;
  };
  // json.encode sorts keys, so {b, a, c} encodes with a first. The json.decode case keeps only the
  // message's first line, dropping the traceback. A failed process.exec gives nil, with the error
  // made of standard output, an empty line, then standard error.
  const Case cases[] = {
      {"return json.encode({b = 1, a = 2, c = {3}})", json_text("{\"a\":2,\"b\":1,\"c\":[3]}")},
      {"local ok, e = pcall(json.decode, '') return tostring(e):match('^[^\\n]*')",
       json_text("EOF while parsing a value at line 1 column 0")},
      {"local out, err = process.exec('sh', '-c', 'echo x; echo y >&2; exit 3') return {out == nil, err}",
       "[true,\"x\\n\\ny\\n\"]"},
      {"local out, err = process.exec('no-such-program-here') return {out == nil, err}",
       "[true,\"No such file or directory\"]"},
      {"local e = system.env() return {system.hostname(), e.kernel_version}",
       "[" + json_text(trim_newline(shell("hostname"))) + "," + json_text(trim_newline(shell("uname -r"))) +
           "]"},
  };
  // Each case is a run of its own, so its output is exactly one value line and one done line.
  for (const auto& c : cases) {
    EXPECT_EQ(luajob_run({c.script}), value_line(c.value) + done_line()) << c.script;
  }
}

TEST(CoreModulesLuaJob, NetworksAreThoseOfIpAddr) {
  if (shell("command -v ip").empty()) GTEST_SKIP() << "no ip command";
  std::string expected = "[";
  // A comma is added only once something follows the opening bracket.
  for (const auto& a : ip_addresses()) expected += (expected.size() > 1 ? "," : "") + json_text(a);
  expected += "]";
  if (expected == "[]") expected = "{}";  // an empty table reads as an object
  EXPECT_EQ(luajob_run({"local n = system.networks() table.sort(n) return n"}),
            value_line(expected) + done_line());
}

// The shell records its own pid and its background sleeper's pid, then waits. With lua.timeout=1
// the job times out, and neither process may outlive it.
TEST(CoreModulesLuaJob, ARunawayProgramDiesWithItsTimedOutJob) {
  const std::string pids = ::testing::TempDir() + "/luajob_runaway_pids";
  // Removes a file left by an earlier run, so that stale pids cannot pass.
  std::remove(pids.c_str());
  const auto start = std::chrono::steady_clock::now();
  auto out = luajob_run({"process.exec('sh', '-c', 'sleep 62.4321 & echo $$ $! > " + pids + "; wait')"},
                        "--set lua.timeout=1");
  // Far below the sleeper's 62 seconds: the run must end with the timeout, not with the program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(out.find("Lua script runner timeout"), std::string::npos) << out;
  std::ifstream in(pids);
  int shell_pid = 0, sleeper_pid = 0;
  in >> shell_pid >> sleeper_pid;
  ASSERT_GT(shell_pid, 0);
  ASSERT_GT(sleeper_pid, 0);
  // Polls for at most about one second (50 × 20 ms).
  for (int i = 0; i < 50 && (process_running(shell_pid) || process_running(sleeper_pid)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(process_running(shell_pid));
  EXPECT_FALSE(process_running(sleeper_pid));
}

// Two runs of one item in one process: store and registry keep their values between them, so the
// first run gives [1,10] and the second [2,20].
TEST(CoreModulesLuaJob, StoreAndRegistryKeepValuesAcrossRuns) {
  auto out = luajob_run({"local n = (store.get('runs') or 0) + 1 store.put('runs', n) "
                         "local r = (registry.get('sum') or 0) + 10 registry.put('sum', r) return {n, r}"},
                        "--runs 2");
  EXPECT_EQ(out, value_line("[1,10]") + done_line() + value_line("[2,20]") + done_line());
}

// Item 2 reads "k" after item 1 has marked it and before item 1 puts the value, so it waits for
// that value. The two items' lines may come in either order, hence find.
TEST(CoreModulesLuaJob, AWaiterGetsTheValueOfAnotherItemsMarker) {
  auto out = luajob_run({"cache.mark_pending('k') sleep(2) cache.put('k', 'v', 60) return 'put'",
                         "sleep(1) return cache.get('k')"});
  EXPECT_NE(out.find(value_line("\"v\"", 2)), std::string::npos) << out;
  EXPECT_NE(out.find(value_line("\"put\"", 1)), std::string::npos) << out;
}

// The marking item ends without putting a value. The waiter then fails with "channel closed" long
// before the 60-second timeout, which the 10-second bound checks.
TEST(CoreModulesLuaJob, AWaiterStopsWhenTheMarkingItemEndsWithoutAValue) {
  const auto start = std::chrono::steady_clock::now();
  auto out =
      luajob_run({"cache.mark_pending('k') sleep(2) return 'gave up'", "sleep(1) return cache.get('k')"},
                 "--set lua.timeout=60");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(
      out.find("{\"event\":\"Error\",\"origin\":\"Item(2)\",\"message\":\"channel closed\\nstack traceback:"),
      std::string::npos)
      << out;
}

TEST(CoreModulesLuaJob, LogLinesReachTheAgentsLogFile) {
  const std::filesystem::path dir = ::testing::TempDir() + "/core_modules_logs";
  // Clears earlier runs' files, so only this run's log lines are read.
  std::filesystem::remove_all(dir);
  auto out = luajob_run(
      {"log.set_ident('probe') log.info('hello', 1) log.debug('hidden') log.warn('w')", "log.error('plain')"},
      "--log-dir " + dir.string());
  EXPECT_NE(out.find(done_line(2)), std::string::npos) << out;
  std::string text;
  // Every file in the folder is read, whatever its name.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("[probe] hello\t1"), std::string::npos) << text;
  EXPECT_NE(text.find("[probe] w"), std::string::npos) << text;
  EXPECT_NE(text.find("[lua] plain"), std::string::npos) << text;
  // The debug line is below the log file's level.
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  // The first script state of the process started the cache's purge task.
  const auto first = text.find("Spawning cache purge loop");
  EXPECT_NE(first, std::string::npos) << text;
  // A second search, starting past the first match, must fail: the purge task starts once per
  // process, even with two items.
  EXPECT_EQ(text.find("Spawning cache purge loop", first + 1), std::string::npos) << text;
}

// A script's write to a pipe whose reader has gone (here the tool's standard
// error, a pipe to a program that ends at once) fails with Lua 5.1's nil,
// "Broken pipe" and its number, as in the agent: the tool is not ended by
// the signal such a write raises, and its run ends as usual.
TEST(CoreModulesLuaJob, AWriteToAPipeWithoutReaderFails) {
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "/core_modules_broken_pipe.out";
  const std::string status = dir + "/core_modules_broken_pipe.status";
  const std::string script = write_script(
      "broken_pipe",
      "for i = 1, 1000 do\n"
      "  local ok, why, n = io.stderr:write(('x'):rep(65536)) if not ok then return why .. ' ' .. n end\n"
      "end\n"
      "return 'all written'");
  // Standard error goes into a pipe to true, which exits at once; standard output and the exit
  // status go to files that are printed afterwards. The expected "0" shows the tool ended normally
  // and was not killed by the signal.
  const std::string got = shell("{ " + luajob() + " " + script + " </dev/null 2>&1 >" + out + "; echo $? >" +
                                status + "; } | true; cat " + out + " " + status);
  EXPECT_EQ(got, value_line(json_text("Broken pipe 32")) + done_line() + "0\n");
}

}  // namespace
}  // namespace va::script
