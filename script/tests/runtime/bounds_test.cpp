// Hostile scripts on the runner: huge and backtracking patterns, busy code
// before a wait, busy code wherever its work is, a value after the time-out,
// and memory of all jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

const std::string kTimedOut = kTimeoutText;

TEST(Bounds, EveryNameOfThePatternFunctionsSurvivesHugePatterns) {
  const char* calls[] = {
      "string.gfind(('a'):rep(2e5), ('a?'):rep(2e5))()",
      "('a'):rep(2e5):gfind(('a?'):rep(2e5))()",
      "getmetatable('').__index.gfind(('a'):rep(2e5), ('a?'):rep(2e5))()",
      "string.gmatch(('a'):rep(2e5), ('a?'):rep(2e5))()",
      "string.find(('a'):rep(2e5), ('a?'):rep(2e5))",
      "('a'):rep(2e5):match(('a?'):rep(2e5))",
      "string.gsub(('a'):rep(2e5), ('a?'):rep(2e5), '')",
      "string.match(('a'):rep(2e5), ('(a?)'):rep(30) .. ('a?'):rep(2e5))",
  };
  for (const char* call : calls) {
    auto run = run_script("return select(2, pcall(function() return " + std::string(call) + " end))");
    EXPECT_NE(run.value_json().find("pattern too complex"), std::string::npos)
        << call << ": " << run.value_json();
  }
  EXPECT_EQ(run_script("return 'still here'").value_json(), R"("still here")");
}

// A job that holds the script thread busy (`script`, with a time-out of 3 s)
// beside one that sleeps 1 s: the busy one ends with the time-out within a
// second of its deadline, and the sleeping one, which could only resume once
// the thread was free again, has its value by then too.
void expect_stopped_beside_sleeper(const std::string& script) {
  const auto start = std::chrono::steady_clock::now();
  auto [sleeper, rx_sleeper] = make_job({"sleep(1) return 'slept'"}, ItemId::item(2));
  auto [busy, rx_busy] = make_job({script});
  busy.timeout = std::chrono::seconds(3);
  ScriptRunner::instance().submit(std::move(sleeper));
  ScriptRunner::instance().submit(std::move(busy));
  // Both collected at once, so that each one's time is its own.
  auto sleeper_run = std::async(
      std::launch::async, [&rx = rx_sleeper, start] { return collect(rx, start, std::chrono::seconds(30)); });
  auto run = collect(rx_busy, start, std::chrono::seconds(30));
  auto slept = sleeper_run.get();
  ASSERT_TRUE(run.done) << script;
  ASSERT_EQ(run.events.size(), 1u) << script;
  EXPECT_EQ(run.error(), kTimedOut) << script;
  EXPECT_GE(run.took, std::chrono::milliseconds(2900)) << script;
  EXPECT_LT(run.took, std::chrono::seconds(4)) << script;
  EXPECT_EQ(slept.value_json(), R"("slept")") << script;
  EXPECT_LT(slept.took, std::chrono::seconds(4)) << script;
  std::printf("[ timing ] %s: stopped after %lld ms, the sleeping job done after %lld ms\n", script.c_str(),
              static_cast<long long>(run.took.count()), static_cast<long long>(slept.took.count()));
}

TEST(Bounds, BacktrackingPatternStopsAtTheDeadline) {
  expect_stopped_beside_sleeper("return string.find(('a'):rep(40), ('a*'):rep(20) .. 'b')");
  // Caught or not, inside gsub or an iterator: the time-out ends the job.
  expect_stopped_beside_sleeper(
      "for i = 1, 10 do pcall(string.gsub, ('a'):rep(40), ('a*'):rep(20) .. 'b', '') end return 'caught'");
}

TEST(Bounds, DeadlineCountsFromTheJobsStart) {
  // Busy for 2.5 s (processor time of this process, which the test's other
  // threads barely use), then a wait that would end far beyond the deadline.
  expect_stopped_beside_sleeper(
      "local t = os.clock() while os.clock() - t < 2.5 do end sleep(5) return 'late'");
}

TEST(Bounds, NoValueAfterTheTimeOut) {
  const char* scripts[] = {
      // the deadline stops the coroutine; its resumer goes on to wait and return
      "local co = coroutine.create(function() while true do end end)\n"
      "coroutine.resume(co) sleep(2) return 'after sleep'",
      "local ok = pcall(coroutine.wrap(function() while true do end end)) return 'after the loop'",
      "local co = coroutine.create(function() while true do end end)\n"
      "coroutine.resume(co) function _execution_done() end return 'done'",
      "local co = coroutine.create(function() string.find(('a'):rep(40), ('a*'):rep(20) .. 'b') end)\n"
      "coroutine.resume(co) sleep(2) return 'after sleep'",
  };
  for (const char* script : scripts) {
    auto [job, rx] = make_job({script});
    job.timeout = std::chrono::seconds(1);
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << script;
    ASSERT_EQ(run.events.size(), 1u) << script << ": " << run.value_json();
    EXPECT_EQ(run.error(), kTimedOut) << script;
    EXPECT_LT(run.took, std::chrono::seconds(2)) << script;
  }
}

// Busy work that the hook's own period (one look at the clock every so many
// instructions of one coroutine) does not reach in time: library calls that
// each take tens of milliseconds, and pure Lua spread over coroutines too
// short to reach the period. Each ends with the time-out and no value, about
// at its deadline.
TEST(Bounds, BusyJobEndsAtItsDeadlineWhereverItsWorkIs) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"comparisons of two 8 MiB texts", "local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end"},
      {"upper of an 8 MiB text", "local s = ('x'):rep(8 * 2^20) while true do local _ = s:upper() end"},
      {"reverse of an 8 MiB text", "local s = ('x'):rep(8 * 2^20) while true do local _ = s:reverse() end"},
      {"8 MiB repeats", "while true do local _ = ('x'):rep(8 * 2^20) end"},
      {"slow calls inside a coroutine",
       "coroutine.wrap(function() local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end end)()"},
      {"slow calls, each caught",
       "local a = ('\\0'):rep(8 * 2^20)\n"
       "while true do pcall(function() while true do local _ = a < a end end) end"},
      {"slow calls in _execution_done",
       "function _execution_done() local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end end "
       "return 1"},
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
      {"one coroutine resumed over and over",
       "local co = coroutine.create(function() while true do for i = 1, 2000 do end coroutine.yield() end "
       "end)\n"
       "while true do coroutine.resume(co) end"},
  };
  for (const auto& c : cases) {
    auto [job, rx] = make_job({c.script});
    job.timeout = 1s;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name << ": " << run.value_json();
    EXPECT_EQ(run.error(), kTimedOut) << c.name;
    EXPECT_GE(run.took, 1s) << c.name;
    EXPECT_LT(run.took, 2s) << c.name;
    std::printf("[ timing ] %s: stopped after %lld ms\n", c.name, static_cast<long long>(run.took.count()));
  }
}

// What the coroutine library's own resume and wrap gave, scripts still get.
TEST(Bounds, CoroutineHeavyScriptsStillGiveTheirValues) {
  struct Case {
    const char* name;
    const char* script;
    const char* value;
  };
  const Case cases[] = {
      {"a generator",
       "local gen = coroutine.wrap(function() for i = 1, 1000 do coroutine.yield(i) end end)\n"
       "local s = 0 for i = 1, 1000 do s = s + gen() end return s",
       "500500"},
      {"producer and consumer passing values both ways",
       "local p = coroutine.create(function(a, b) local x = coroutine.yield(a + b) "
       "local y = coroutine.yield(x * 2) return y, 'end' end)\n"
       "local r = {}\n"
       "local function add(...) for i = 1, select('#', ...) do r[#r + 1] = tostring((select(i, ...))) end "
       "end\n"
       "add(coroutine.resume(p, 1, 2)) add(coroutine.resume(p, 10)) add(coroutine.resume(p, 'y'))\n"
       "add(coroutine.resume(p)) add(coroutine.status(p)) return table.concat(r, ',')",
       R"("true,3,true,20,true,y,end,false,cannot resume dead coroutine,dead")"},
      {"an error inside a coroutine",
       "return {coroutine.resume(coroutine.create(function() error('boom') end))}",
       R"([false,"[string \"script\"]:1: boom"])"},
      {"an error through wrap, with its position",
       "return {pcall(coroutine.wrap(function() error('x') end))}", R"([false,"[string \"script\"]:1: x"])"},
      {"an error object that is no text, through wrap",
       "local e = {} local ok, got = pcall(coroutine.wrap(function() error(e) end)) return got == e", "true"},
      {"a coroutine caught by pcall inside another",
       "local co = coroutine.wrap(function() local ok, e = pcall(error, 'inner') coroutine.yield(e) return "
       "'two' "
       "end)\n"
       "return {co(), co()}",
       R"(["inner","two"])"},
      {"a yield across pcall is refused as the library does",
       "return {coroutine.resume(coroutine.create(function() return pcall(coroutine.yield, 1) end))}",
       R"([true,false,"attempt to yield across metamethod/C-call boundary"])"},
      {"statuses: running, normal, suspended, dead",
       "local outer\n"
       "outer = coroutine.create(function() local me = coroutine.status(coroutine.running())\n"
       "  local inner = coroutine.create(function() return coroutine.status(outer) end)\n"
       "  local _, seen = coroutine.resume(inner) coroutine.yield(me, seen) end)\n"
       "local _, me, seen = coroutine.resume(outer) local between = coroutine.status(outer)\n"
       "coroutine.resume(outer) return {me, seen, between, coroutine.status(outer)}",
       R"(["running","normal","suspended","dead"])"},
      {"a coroutine resuming itself",
       "return {coroutine.resume(coroutine.create(function() "
       "return coroutine.resume(coroutine.running()) end))}",
       R"([true,false,"cannot resume running coroutine"])"},
      {"the job's own coroutine is not the script's to resume",
       "return {coroutine.resume(coroutine.running())}",
       R"([false,"cannot resume non-suspended coroutine"])"},
      {"bad arguments",
       "return {select(2, pcall(coroutine.resume, 1)), select(2, pcall(coroutine.wrap, print))}",
       R"x(["bad argument #1 to '?' (coroutine expected)","bad argument #1 to '?' (Lua function expected)"])x"},
      {"many short coroutines doing real work",
       "local total = 0 for i = 1, 2000 do total = total + coroutine.wrap(function(n) local x = 0 "
       "for k = 1, n do x = x + 1 end return x end)(100) end return total",
       "200000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.script).value_json(), c.value) << c.name;
  }
}

TEST(Bounds, MemoryOfAllJobsTogether) {
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job runs between tests";
  const auto start = std::chrono::steady_clock::now();
  // One job holds 40 MiB while it sleeps; it says when.
  auto [holder, rx_holder] =
      make_job({"local s = ('x'):rep(40 * 2^20) collectgarbage() print('holding') sleep(3) return #s"},
               ItemId::item(2));
  holder.enable_trace = true;
  const auto holder_wait = job_wait(holder);
  ScriptRunner::instance().submit(std::move(holder));
  // Until it says so, or ends without.
  bool holding = false;
  while (!holding && std::chrono::steady_clock::now() - start < holder_wait) {
    auto m = rx_holder.try_recv();
    if (!m) {
      if (m.error() == async::Receiver<SchedulerMessage>::TryRecvError::Closed) break;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (std::holds_alternative<ItemDoneMessage>(m->data())) break;
    holding =
        std::holds_alternative<Event>(m->data()) && std::get<Event>(m->data()).kind() == Event::Kind::Log;
  }
  ASSERT_TRUE(holding);
  const std::size_t held = script_memory_in_use();
  ASSERT_GE(held, std::size_t{40} << 20);

  // With a budget of 8 MiB beyond what the holder has, a job that makes 16
  // strings of 1 MiB fails, and only that job.
  const std::size_t budget = held + (std::size_t{8} << 20);
  const std::string asker =
      "local s = ('y'):rep(2^20) local t = {} for i = 1, 16 do t[i] = s .. i end return #t";
  auto [late, rx_late] = make_job({asker});
  late.memory_total = budget;
  EXPECT_EQ(run_job(std::move(late), std::move(rx_late)).error(), "memory error: not enough memory");
  // Caught, the refusal is an ordinary error (and the garbage of the failed
  // part goes before the job needs more).
  auto [caught, rx_caught] =
      make_job({"local ok = pcall(function() " + asker + " end) collectgarbage() return ok"});
  caught.memory_total = budget;
  EXPECT_EQ(run_job(std::move(caught), std::move(rx_caught)).value_json(), "false");

  EXPECT_EQ(collect(rx_holder, start, holder_wait).value_json(), "41943040");
  EXPECT_EQ(script_memory_in_use(), 0u) << "every closed state gave its count back";
  // Once the holder is gone the same job fits.
  auto [again, rx_again] = make_job({asker});
  again.memory_total = budget;
  EXPECT_EQ(run_job(std::move(again), std::move(rx_again)).value_json(), "16");
}

std::size_t resident_bytes() {
  return static_cast<std::size_t>(test::status_kb("VmRSS").value_or(0)) * 1024;
}

TEST(Bounds, LargeJobsGiveTheirMemoryBack) {
  if (test::kSanitizedBuild) GTEST_SKIP() << "resident memory says nothing under a sanitizer";
  const std::size_t before = resident_bytes();
  auto run = run_script("local t = {} for i = 1, 2e6 do t[i] = {i} end return #t");
  ASSERT_EQ(run.value_json(), "2000000");
  // Large jobs that end close together share one release, at most one every
  // 10 s: an earlier test's large job may put this one's off that long.
  const std::size_t bound = before + (std::size_t{32} << 20);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::size_t after = resident_bytes();
  while (after >= bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = resident_bytes();
  }
  std::printf("[ memory ] resident before %zu MiB, after the job %zu MiB\n", before >> 20, after >> 20);
  EXPECT_LT(after, bound);
}

}  // namespace
}  // namespace va::script
