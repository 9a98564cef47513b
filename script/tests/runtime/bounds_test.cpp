// Hostile scripts on the runner: huge and backtracking patterns, busy code
// before a wait, busy code wherever its work is, a value after the time-out,
// memory of all jobs, and the error objects of failing host calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/src/events/queued_events.hpp"
#include "net/tests/support/peak_memory.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/support/runaways.hpp"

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
  for (const char* script : scripts) expect_times_out_in_a_second(script);
}

// `nest(n)`: n calls of with_timeout, each inside the one before, giving n.
// `before(n)` runs at every level before it goes down.
std::string nested_timeouts(const std::string& before = "") {
  return "local function nest(n)\n" + before +
         "\n"
         "  if n == 0 then return 0 end\n"
         "  return with_timeout(100000, function() return nest(n - 1) + 1 end)\n"
         "end\n";
}

TEST(Bounds, NestedWithTimeout) {
  const std::string refused = "with_timeout nested too deeply (at most 200 levels)";
  struct Case {
    std::string script;
    std::string json;   // the value, or
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {nested_timeouts() + "return nest(100)", "100", ""},
      {nested_timeouts() + "return nest(200)", "200", ""},
      // The levels go back once they end: the same depth again and again.
      {nested_timeouts() + "return nest(200) + nest(200) + nest(200)", "600", ""},
      {nested_timeouts() + "return nest(201)", "", refused},
      // Refused long before the stack could run out, also in a sanitizer's
      // larger frames.
      {nested_timeouts() + "return nest(5000)", "", refused},
      {nested_timeouts("local ok = pcall(error, 'x')") + "return nest(5000)", "", refused},
  };
  for (const auto& c : cases) {
    auto run = run_script(c.script);
    ASSERT_TRUE(run.done) << c.script;
    ASSERT_EQ(run.events.size(), 1u) << c.script;
    if (c.error.empty()) {
      EXPECT_EQ(run.value_json(), c.json) << c.script;
    } else {
      EXPECT_TRUE(run.error().starts_with(c.error)) << c.script << "\n got: " << run.error();
    }
    EXPECT_LT(run.took, std::chrono::seconds(5)) << c.script;
  }
}

TEST(Bounds, NestedWithTimeoutStopsAtTheDeadline) {
  const char* scripts[] = {
      // Wide rather than deep: every level's coroutine is new and brief, so
      // none of them counts enough instructions to meet the hook.
      "local function tree(n) if n == 0 then return 1 end\n"
      "  return with_timeout(100000, tree, n - 1) + with_timeout(100000, tree, n - 1) end\n"
      "return tree(40)",
      // Slow on the way down, busy or waiting at the bottom.
      "local function nest(n) local t = os.clock() while os.clock() - t < 0.02 do end\n"
      "  if n == 0 then return 0 end return with_timeout(100000, nest, n - 1) end\n"
      "return nest(150)",
      "local function nest(n) if n == 0 then while true do end end return with_timeout(100000, nest, n - 1) "
      "end\n"
      "return nest(199)",
      "local function nest(n) if n == 0 then sleep(100) end return with_timeout(100000, nest, n - 1) end\n"
      "return nest(199)",
  };
  for (const char* script : scripts) expect_times_out_in_a_second(script);
}

// Busy work that the hook's own period (one look at the clock every so many
// instructions of one coroutine) does not reach in time: library calls that
// each take tens of milliseconds, and pure Lua spread over coroutines too
// short to reach the period. Each ends with the time-out and no value, about
// at its deadline.
TEST(Bounds, BusyJobEndsAtItsDeadlineWhereverItsWorkIs) {
  std::vector<Runaway> cases(std::begin(kRunaways), std::end(kRunaways));
  cases.insert(
      cases.end(),
      {
          {"slow calls inside a coroutine",
           "coroutine.wrap(function() local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end "
           "end)()"},
          {"slow calls, each caught",
           "local a = ('\\0'):rep(8 * 2^20)\n"
           "while true do pcall(function() while true do local _ = a < a end end) end"},
          {"slow calls in _execution_done",
           "function _execution_done() local a = ('\\0'):rep(8 * 2^20) while true do local _ = a < a end end "
           "return 1"},
          {"one coroutine resumed over and over",
           "local co = coroutine.create(function() while true do for i = 1, 2000 do end coroutine.yield() "
           "end "
           "end)\n"
           "while true do coroutine.resume(co) end"},
      });
  for (const auto& c : cases) {
    auto [job, rx] = make_job({c.script});
    job.timeout = 1s;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name << ": " << run.value_json();
    EXPECT_EQ(run.error(), kTimedOut) << c.name;
    EXPECT_GE(run.took, 1s) << c.name;
    // The stop comes as the call running at the deadline returns: a second
    // for it. Under a sanitizer, twice its slowdown: ThreadSanitizer checks
    // every byte each copy moves, and one call on an 8 MiB text takes 0.4 to
    // 1.7 s of processor time there.
    EXPECT_LT(run.took, 1s + (test::kSanitizedBuild ? 2s * test::kSanitizerSlowdown : 1s)) << c.name;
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

// What a job emits waits for the link after the call, counted against the
// budget of all jobs until it goes, its value too. Here nothing takes the
// events away (the rig holds them with their charges, as a link that takes
// nothing would): large emits meet the memory error once the waiting events
// hold the room, small ones are never refused, and once the events go the
// count is back to zero.
TEST(Bounds, EmittedEventsStayCountedUntilTheyGo) {
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job runs between tests";
  constexpr std::size_t kTotal = std::size_t{16} << 20;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string kMemoryError = "memory error: not enough memory";
  const struct {
    const char* name;
    std::string script;
    Event::Kind kind;
    std::size_t event_bytes;  // what each event holds at least
    int64_t calls;            // a value that is the count of accepted calls
    std::string error;        // the job's error, if it fails
  } cases[] = {
      {"source args of 1 MiB, caught",
       "local s = ('v'):rep(2^20) local n = 0\n"
       "for i = 1, 40 do if pcall(update_source_args, {'k' .. i}, s) then n = n + 1 end end return n",
       Event::Kind::SetSourceArgs, kMiB, 40, ""},
      {"printed lines of 1 MiB, caught",
       "local s = ('p'):rep(2^20) local n = 0\n"
       "for i = 1, 40 do if pcall(print, s) then n = n + 1 end end return n",
       Event::Kind::Log, kMiB, 40, ""},
      {"a key path of 4 MiB, caught",
       "local k = {} for i = 1, 4 do k[i] = ('k'):rep(2^20 - i) end local n = 0\n"
       "for i = 1, 10 do if pcall(update_source_args, k, i) then n = n + 1 end end return n",
       Event::Kind::SetSourceArgs, 4 * kMiB - 10, 10, ""},
      {"source args of 1 MiB, uncaught",
       "local s = ('v'):rep(2^20) for i = 1, 40 do update_source_args({'k' .. i}, s) end return 0",
       Event::Kind::SetSourceArgs, kMiB, 0, kMemoryError},
      {"small source args", "for i = 1, 2000 do update_source_args({'k' .. i}, i) end return 2000",
       Event::Kind::SetSourceArgs, 0, 2000, ""},
  };
  for (const auto& c : cases) {
    auto [job, rx] = make_job({c.script});
    job.memory_total = kTotal;
    job.enable_trace = c.kind == Event::Kind::Log;
    std::optional<JobRun> run = run_job(std::move(job), std::move(rx), Link::Stalls);
    ASSERT_TRUE(run->done) << c.name;
    const std::size_t emitted = run->count(c.kind);
    if (!c.error.empty()) {
      EXPECT_EQ(run->error(), c.error) << c.name;
      EXPECT_GE(emitted, 1u) << c.name << ": the calls before the room ran out were accepted";
    } else {
      ASSERT_NE(run->value(), nullptr) << c.name << ": " << run->error();
      const int64_t accepted = run->value()->as_i64().value_or(-1);
      EXPECT_EQ(static_cast<int64_t>(emitted), accepted) << c.name << ": every accepted call emitted";
      if (c.event_bytes >= kMiB) {
        EXPECT_GE(accepted, 1) << c.name;
        EXPECT_LT(accepted, c.calls) << c.name << ": the waiting events hold the room";
      } else {
        EXPECT_EQ(accepted, c.calls) << c.name << ": small events are never refused";
      }
    }
    // The job's state is closed; what is left counted is what its events hold.
    EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << c.name;
    EXPECT_GE(script_memory_kept(), emitted * c.event_bytes) << c.name;
    EXPECT_LE(script_memory_kept(), kTotal) << c.name;
    std::printf("[ bounds ] %s: %zu events accepted, %zu KiB counted while they wait\n", c.name, emitted,
                script_memory_kept() >> 10);
    run.reset();
    EXPECT_EQ(script_memory_in_use(), 0u) << c.name << ": the events gave their count back as they went";
  }
  // A job's value waits for the link as well.
  auto [job, rx] = make_job({"return ('r'):rep(2 * 2^20)"});
  job.memory_total = kTotal;
  std::optional<JobRun> run = run_job(std::move(job), std::move(rx), Link::Stalls);
  ASSERT_NE(run->value(), nullptr) << run->error();
  EXPECT_EQ(script_memory_in_use(), script_memory_kept());
  EXPECT_GE(script_memory_kept(), 2 * kMiB);
  run.reset();
  EXPECT_EQ(script_memory_in_use(), 0u) << "the value gave its count back as it went";
}

// The events a job emits wait in the agent's room for events beside every
// other kind's: a call that finds that room full fails with the memory error
// as one past "lua.memory_total" does, so an event the script saw accepted
// is never dropped later. Both counts hold the same bytes, and both are given
// back as the events go.
TEST(Bounds, EmittedEventsShareTheRoomForWaitingEvents) {
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job runs between tests";
  ASSERT_EQ(queued_events().used(), 0u);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct RoomGuard {
    std::size_t before = queued_events().limit();
    ~RoomGuard() { queued_events().set_limit(before); }
  } guard;
  queued_events().set_limit(4 * kMiB);
  auto [job, rx] =
      make_job({"local s = ('v'):rep(2^20) local n = 0\n"
                "for i = 1, 20 do if pcall(update_source_args, {'k' .. i}, s) then n = n + 1 end end\n"
                "local ok, err = pcall(update_source_args, {'last'}, s) return n .. ' ' .. tostring(err)"});
  std::optional<JobRun> run = run_job(std::move(job), std::move(rx), Link::Stalls);
  ASSERT_TRUE(run->done);
  ASSERT_NE(run->value(), nullptr) << run->error();
  const std::string answer(run->value()->as_str().value_or(""));
  EXPECT_EQ(answer, std::to_string(run->count(Event::Kind::SetSourceArgs)) + " not enough memory");
  EXPECT_EQ(run->count(Event::Kind::SetSourceArgs), 3u) << "4 MiB hold three with their overhead";
  std::size_t held = 0;
  for (const auto& e : run->events) {
    if (e.kind() != Event::Kind::SetSourceArgs) continue;
    EXPECT_FALSE(e.queued().empty()) << "let in at the call";
    EXPECT_EQ(e.queued().bytes(), e.charge().bytes()) << "the same bytes in both counts";
    EXPECT_GT(e.charge().bytes(), kMiB);
    held += e.queued().bytes();
  }
  EXPECT_EQ(queued_events().used(), held);
  run.reset();
  EXPECT_EQ(queued_events().used(), 0u);
  EXPECT_EQ(script_memory_in_use(), 0u) << "the refused calls gave their count back";
}

// A call refused for want of room for waiting events fails as the job's own
// memory would: caught, pcall gives the memory error's text and the job goes
// on; uncaught, the job ends with the memory error, not a runtime error with
// a traceback. The room is held full by one event let in beside the job, so
// that the job's first call is refused and nothing else in the job sets off
// the memory error.
TEST(Bounds, AFullRoomForWaitingEventsIsTheMemoryError) {
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job runs between tests";
  ASSERT_EQ(queued_events().used(), 0u);
  struct RoomGuard {
    std::size_t before = queued_events().limit();
    ~RoomGuard() { queued_events().set_limit(before); }
  } guard;
  queued_events().set_limit(std::size_t{1} << 20);
  // Let in whatever its size while nothing else is held: the room is full.
  Event filler(SkipEvent{});
  ASSERT_TRUE(queued_events().admit(filler, queued_events().limit()));

  const struct {
    const char* name;
    const char* call;
    bool trace;  // "system.enable_trace": print emits
  } calls[] = {
      {"update_source_args", "update_source_args({'k'}, 1)", false},
      {"print", "print('line')", true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto [caught, rx_caught] = make_job({std::string("local ok, err = pcall(function() ") + c.call +
                                         " end) return tostring(ok) .. ' ' .. tostring(err)"});
    caught.enable_trace = c.trace;
    auto caught_run = run_job(std::move(caught), std::move(rx_caught), Link::Stalls);
    EXPECT_EQ(caught_run.value_json(), R"("false not enough memory")");

    auto [uncaught, rx_uncaught] = make_job({std::string(c.call) + " return 'accepted'"});
    uncaught.enable_trace = c.trace;
    auto uncaught_run = run_job(std::move(uncaught), std::move(rx_uncaught), Link::Stalls);
    EXPECT_EQ(uncaught_run.error(), "memory error: not enough memory");

    EXPECT_EQ(caught_run.count(Event::Kind::SetSourceArgs) + caught_run.count(Event::Kind::Log) +
                  uncaught_run.count(Event::Kind::SetSourceArgs) + uncaught_run.count(Event::Kind::Log),
              0u)
        << "a refused call emits nothing";
  }
  EXPECT_EQ(queued_events().used(), queued_events().limit()) << "only the filler is held";
  filler = Event(SkipEvent{});
  EXPECT_EQ(queued_events().used(), 0u);
  EXPECT_EQ(script_memory_in_use(), 0u) << "the refused calls gave their count back";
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

// A host function that fails with an error text of as many bytes as its
// argument says.
int fail_with(lua_State* L) {
  raise_host_error(L, std::string(static_cast<std::size_t>(lua_tointeger(L, 1)), 'e'), "fail_with");
}

// An error object is counted as the job's memory at its full size, and the
// collector sees that size: a loop that drops errors of 10 MiB stays within
// the budget of all jobs (they were once 2 GB beside the count).
TEST(Bounds, HostErrorObjectsAreCountedAndCollected) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job runs between tests";
  va::testing::PeakMemory peak;
  JobContext ctx;
  ctx.memory_total = 64 * kMiB;
  lua_State* L = lua_newstate(job_alloc, &ctx);
  ASSERT_NE(L, nullptr);
  ctx.main = L;
  luaL_openlibs(L);
  lua_register(L, "fail_with", fail_with);
  const auto run = [&](const char* code) {
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) return std::string("failed");
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    std::string out = s != nullptr ? std::string(s, len) : "nil";
    lua_pop(L, 1);
    return out;
  };
  EXPECT_EQ(run("held = select(2, pcall(fail_with, 10 * 2^20)) return #tostring(held)"),
            std::to_string(
                10 * kMiB + std::string("\nstack traceback:\n\t[C]: in function 'fail_with'").size() +
                std::string("\n\t[C]: in function 'pcall'\n\t[string \"held = select(2, pcall(fail_with, "
                            "10 * 2^20...\"]:1: in main chunk")
                    .size()));
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_GE(ctx.memory_used, 10 * kMiB) << "the error held is the job's";
  EXPECT_EQ(run("held = nil for i = 1, 200 do pcall(fail_with, 10 * 2^20) end return 'done'"), "done");
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LT(ctx.memory_used, kMiB) << "the errors were collected";
  EXPECT_LE(ctx.memory_peak, 64 * kMiB);
  lua_close(L);
  EXPECT_EQ(script_memory_in_use(), 0u);
  const auto growth = peak.growth_bytes();
  ASSERT_TRUE(growth.has_value());
  EXPECT_LT(*growth, 128L << 20);
}

// Scripts that make host calls fail in a loop with a 10 MiB argument, all
// jobs together given 64 MiB: each ends with its value or the memory error,
// the process's peak stays near the total, nothing stays counted, and the
// resident memory comes back near where it was once the job has ended.
TEST(Bounds, FailingHostCallsWithABigArgumentStayWithinTheTotal) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string big = "local a = ('x'):rep(10 * 2^20) ";
  // Each call scans its 10 MiB; under ThreadSanitizer 200 of them outlast the
  // job's time-out. 40 still hold four times the bound below if kept.
  const std::string calls = test::kSanitizedBuild ? "40" : "200";
  struct Case {
    const char* name;
    std::string script;
    std::string value;  // the value's JSON when the job ends with one
  };
  const Case cases[] = {
      {"signal", big + "for i = 1, " + calls + " do pcall(signal, a) end return 'done'", R"("done")"},
      {"wmi.buildwql", big + "for i = 1, " + calls + " do pcall(wmi.buildwql, a, nil, {}) end return 'done'",
       R"("done")"},
      {"a header's name",
       big + "for i = 1, " + calls + " do pcall(http.get, 'x', nil, {[a] = {}}) end return 'done'",
       R"("done")"},
      // The list of files tried repeats the name for every template.
      {"require", big + "package.path = ('?;'):rep(200) for i = 1, 20 do pcall(require, a) end return 'done'",
       R"("done")"},
      {"the errors kept",
       big + "local kept = {} for i = 1, " + calls +
           " do kept[i] = select(2, pcall(signal, a)) end return #kept",
       calls},
  };
  for (const auto& c : cases) {
    const std::size_t before = resident_bytes();
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({c.script});
    job.memory_total = 64 * kMiB;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    if (run.value() != nullptr) {
      EXPECT_EQ(run.value_json(), c.value) << c.name;
    } else {
      EXPECT_EQ(run.error(), "memory error: not enough memory") << c.name;
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, 128L << 20) << c.name;
    EXPECT_EQ(script_memory_in_use(), 0u) << c.name;
    if (test::kSanitizedBuild) continue;  // resident memory says nothing under a sanitizer
    // A large job's release may wait up to 10 s for an earlier one's, and a
    // job below the release's threshold may leave up to about what it held
    // with the allocator: the budget, not the gigabytes the errors once took.
    const std::size_t bound = before + 64 * kMiB;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::size_t after = resident_bytes();
    while (after >= before + 32 * kMiB && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = resident_bytes();
    }
    std::printf("[ memory ] %s: %s, peak %ld MiB above the start; resident before %zu MiB, after %zu MiB\n",
                c.name, run.value() != nullptr ? "value" : "memory error", *growth >> 20, before >> 20,
                after >> 20);
    EXPECT_LT(after, bound) << c.name;
  }
}

}  // namespace
}  // namespace va::script
