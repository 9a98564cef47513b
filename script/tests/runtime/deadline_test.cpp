// The job's deadline where no Lua instruction runs: library functions that
// call a C function they were given (and chains of such calls), the host's
// own calls back into Lua, the end of a job that comes just at its deadline,
// and a job given no time at all.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/async/runtime.hpp"
#include "platform/tests/support/child.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kTimedOut = kTimeoutText;

// How far past its deadline a busy job may end here: the watchdog's signal,
// the hook at the next call and the unwinding, on a busy machine.
const auto kPastDeadline = std::chrono::milliseconds(1000) * test::kSanitizerSlowdown;

// ThreadSanitizer holds an asynchronous signal back until the thread's next
// call into the C library, and a chain of the interpreter's C functions
// makes none: the watchdog's signal never reaches such a chain there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsWaitForALibraryCall = true;
#else
constexpr bool kSignalsWaitForALibraryCall = false;
#endif
constexpr const char* kWhyNotUnderThreadSanitizer =
    "ThreadSanitizer delivers the watchdog's signal only at a call into the C library, which a chain of C "
    "functions of the interpreter never makes";

// Tables of 10 levels, 8 to a level, each with every table of the level
// below as its keys and table.foreach as the values: table.foreach(T,
// table.foreach) makes 8^10 (about 10^9) calls of C functions and runs no
// Lua instruction. `chain` runs that from a call with any arguments: a C
// function (the coroutine's resumer) whose first call never ends.
constexpr const char* kChains =
    "local level = {} for i = 1, 8 do level[i] = {} end\n"
    "T = level[1]\n"
    "for d = 1, 10 do\n"
    "  local below = {} for i = 1, 8 do below[i] = {} end\n"
    "  for _, t in ipairs(level) do for _, k in ipairs(below) do t[k] = table.foreach end end\n"
    "  level = below\n"
    "end\n"
    "chain = coroutine.wrap(function() table.foreach(T, table.foreach) end)\n";

// Runs `script` (after the chains are built) with a time-out of 1 s: it must
// end with the time-out, no value, about at the deadline.
void expect_ends_at_the_deadline(const std::string& name, const std::string& script) {
  auto [job, rx] = make_job({std::string(kChains) + script});
  job.timeout = 1s;
  auto run = run_job(std::move(job), std::move(rx));
  ASSERT_TRUE(run.done) << name;
  ASSERT_EQ(run.events.size(), 1u) << name << ": " << run.value_json();
  EXPECT_EQ(run.error(), kTimedOut) << name;
  EXPECT_GE(run.took, 1s) << name;
  EXPECT_LT(run.took, 1s + kPastDeadline) << name;
  std::printf("[ timing ] %s: stopped after %lld ms\n", name.c_str(),
              static_cast<long long>(run.took.count()));
}

// Every library function that calls a function it was given, each given a C
// function (chains of them run no Lua instruction the count hook could see),
// and the host's own calls back into Lua.
TEST(Deadline, CCallbacksEndAtTheDeadline) {
  if (kSignalsWaitForALibraryCall) GTEST_SKIP() << kWhyNotUnderThreadSanitizer;
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"table.foreach over tables sharing their keys", "table.foreach(T, table.foreach)"},
      {"the same under pcall", "return pcall(table.foreach, T, table.foreach)"},
      {"pcall given pcall", "return pcall(pcall, pcall, table.foreach, T, table.foreach)"},
      {"caught and tried again", "while true do pcall(table.foreach, T, table.foreach) end"},
      {"table.foreachi with xpcall, whose handler is the chain", "table.foreachi({chain}, xpcall)"},
      {"table.foreachi with a C function over a long list, again and again",
       "local l = {} for i = 1, 2^20 do l[i] = i end while true do table.foreachi(l, math.randomseed) end"},
      {"table.sort with a C comparison", "table.sort({chain, chain, chain}, pcall)"},
      {"table.sort by __lt, a C function",
       "local mt = {__lt = pcall, __call = chain}\n"
       "table.sort({setmetatable({}, mt), setmetatable({}, mt), setmetatable({}, mt)})"},
      {"string.gsub with a C function", "string.gsub('x', 'x', chain)"},
      {"string.gsub with a cheap C function over a long text",
       "string.gsub(('x'):rep(2^13):rep(2^12), '.', tonumber)"},
      {"string.gsub with a table whose __index is a C function",
       "string.gsub('x', 'x', setmetatable({}, {__index = pcall, __call = chain}))"},
      {"load with a C reader", "while true do load(os.clock) end"},
      {"xpcall's handler given as a C function", "xpcall(function() error(chain) end, pcall)"},
      {"xpcall's handler running the chain", "xpcall(error, function() table.foreach(T, table.foreach) end)"},
      {"xpcall with the chain in the call and in the handler",
       "xpcall(function() table.foreach(T, table.foreach) end, function() table.foreach(T, table.foreach) "
       "end)"},
      {"tostring's __tostring", "tostring(setmetatable({}, {__tostring = pcall, __call = chain}))"},
      {"require's lookup through __index",
       "setmetatable(package.loaded, {__index = pcall, __call = chain}) require('x')"},
      {"a coroutine made by wrap", "chain()"},
      {"a coroutine made by create",
       "coroutine.resume(coroutine.create(function() table.foreach(T, table.foreach) end))"},
      {"a coroutine inside a coroutine", "coroutine.wrap(function() chain() end)()"},
      {"the resumer after its coroutine yielded",
       "local co = coroutine.create(function() while true do coroutine.yield() end end)\n"
       "coroutine.resume(co) table.foreach(T, table.foreach)"},
      {"with_timeout running a C function", "with_timeout(100000, pcall, chain)"},
      {"_execution_done", "_execution_done = chain return 1"},
      {"_execution_done run by signal", "function _execution_done() chain() end signal('Other')"},
      {"the conversion of the value, through __len",
       "return setmetatable({}, {__len = pcall, __call = chain})"},
      {"json.encode, through __len", "json.encode(setmetatable({}, {__len = pcall, __call = chain}))"},
  };
  for (const auto& c : cases) expect_ends_at_the_deadline(c.name, c.script);
  // The thread is free again, for the next job.
  EXPECT_EQ(run_script("return 'still here'").value_json(), R"("still here")");
}

// Runs `job` on this thread's own event loop with the given deadline for its
// busy code (the runner bounds waits; this job never waits). The scripts'
// cache, made with the first job of the process, keeps a task on that job's
// loop: a job on the runner must have come first.
JobOutcome run_here(ScriptJob job, std::chrono::steady_clock::time_point deadline) {
  asio::io_context io;
  async::ScopedExecutor current(io.get_executor());
  std::optional<JobOutcome> outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await run_scripts(std::move(job), deadline); },
      asio::detached);
  io.run();
  return std::move(*outcome);
}

// The main chunk returns about at the deadline and `_execution_done` would
// compare texts of 8 MiB for ever: whether the chunk returns just before the
// deadline or just after, no run gives a value, and each ends with the
// time-out soon after its deadline. The chunk waits on the process's
// processor time, which lags the clock by an amount that changes with the
// machine's load; so the instant it returns at is found as it goes: a run
// that entered `_execution_done` (its chunk returned before the deadline)
// moves the next one later, one that did not moves it earlier, by a step
// halved at each change of direction down to 10 us. After the first few
// runs they return within tens of microseconds of the deadline, on either
// side, on a busy machine too.
TEST(Deadline, ScriptsThatReturnAtTheDeadlineGiveNoValue) {
  ASSERT_EQ(run_script("return 1").value_json(), "1");  // the cache's task goes to the runner's loop
  test::TempDir dir;
  double offset = 0;  // seconds after the deadline, on the processor's time
  double step = 0.05;
  std::optional<bool> was_entered;
  int entered = 0;
  for (int run = 0; run < 40; ++run) {
    const std::string mark = dir.path().string() + "/entered" + std::to_string(run);
    auto [job, rx] = make_job({
        "local a = ('\\0'):rep(8 * 2^20)\n"
        "function _execution_done() io.open(MARK, 'w'):close() while true do local _ = a < a end end\n"
        "while os.clock() < RETURN_AT do end return 'late'",
    });
    const auto start = std::chrono::steady_clock::now();
    const double return_at = static_cast<double>(std::clock()) / CLOCKS_PER_SEC + 1 + offset;
    job.globals =
        Object::from_pairs({{"MARK", Value::from_string(mark)}, {"RETURN_AT", Value::from_f64(return_at)}});
    JobOutcome outcome = run_here(std::move(job), start + 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, JobOutcome::Kind::TimedOut)
        << "run " << run << ", offset " << offset * 1e6
        << " us: " << (outcome.kind == JobOutcome::Kind::Value ? "a value" : outcome.text);
    EXPECT_LT(took, 1s + kPastDeadline) << "run " << run << ", offset " << offset * 1e6 << " us";
    const bool is_entered = std::filesystem::exists(mark);
    entered += is_entered;
    if (was_entered && *was_entered != is_entered) step = std::max(step / 2, 10e-6);
    was_entered = is_entered;
    offset += is_entered ? step : -step;
  }
  std::printf(
      "[ sweep ] %d of 40 runs entered _execution_done before the deadline stopped them; "
      "the last returned %.0f us after the deadline by the processor's time\n",
      entered, offset * 1e6);
}

// A job given no time runs until its first wait, and its busy code at most
// a small fixed budget (100 ms) from its start: a script that ends within it
// gives its value, anything that goes on longer or waits ends with the
// time-out, wherever its work is.
TEST(Deadline, AJobGivenNoTime) {
  struct Case {
    const char* name;
    const char* script;
    const char* value;  // nullptr: the time-out
  };
  const Case cases[] = {
      {"a value at once", "return 1", "1"},
      {"a value after a short computation", "local s = 0 for i = 1, 1e5 do s = s + i end return s",
       "5000050000"},
      {"_execution_done that ends", "function _execution_done() local x = ('x'):rep(100) end return 2", "2"},
      {"a wait", "sleep(1) return 'slept'", nullptr},
      {"a loop", "while true do end", nullptr},
      {"slow library calls", "local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end", nullptr},
      {"slow library calls in _execution_done",
       "function _execution_done() local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end end "
       "return 1",
       nullptr},
      {"a chain of C calls", "table.foreach(T, table.foreach)", nullptr},
  };
  for (const auto& c : cases) {
    if (kSignalsWaitForALibraryCall && std::string(c.name) == "a chain of C calls") continue;
    auto [job, rx] = make_job({std::string(kChains) + c.script});
    job.timeout = 0s;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name;
    if (c.value != nullptr) {
      EXPECT_EQ(run.value_json(), c.value) << c.name;
    } else {
      EXPECT_EQ(run.error(), kTimedOut) << c.name;
    }
    EXPECT_LT(run.took, 100ms + kPastDeadline) << c.name;
    std::printf("[ timing ] %s: ended after %lld ms\n", c.name, static_cast<long long>(run.took.count()));
  }
}

}  // namespace
}  // namespace va::script
