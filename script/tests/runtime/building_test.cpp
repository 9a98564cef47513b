// What host calls build from a text (json.decode's value, string.split's
// pieces, a text made longer by replacement characters, json.encode's
// writing) counts against the job's memory as it is built and stops at the
// job's deadline, as a search through a long text does; and a job past its
// deadline gives no value, also when the script thread was busy elsewhere
// as the deadline passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/tests/support/peak_memory.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const std::string kTimedOut = kTimeoutText;
const std::string kMemory = "memory error: not enough memory";
constexpr std::size_t kMiB = std::size_t{1} << 20;
// How long after its time-out a job may end: about half a second on a quiet
// machine, but a busy one (under a sanitizer, or every core taken by other
// tests) delays the job's end, when its Lua state is closed before the
// report, by seconds (under ThreadSanitizer, 18 to 20 s). The conversion
// cases that must stop have the same.
constexpr milliseconds kOverrun = milliseconds(10000) * test::kSanitizerSlowdown;

// Each case ends with one of its errors, or with a value of its size (array
// length, text length or the number itself), within its time-out and the
// overrun, the peak resident memory of the process rising by less than its
// bound. A case that must stop gives no value past its deadline.
TEST(Building, TextsBuildWithinTheJobsMemoryAndTime) {
  struct Case {
    const char* name;
    std::string script;
    milliseconds timeout;
    std::size_t memory_total;  // all jobs together; 0: the default
    std::vector<std::string> errors;
    std::size_t size = 0;
    long max_growth = 200L << 20;
    // A value that comes before the deadline is taken too (work that a
    // quiet machine may finish in time); never one after it.
    bool value_in_time = false;
  };
  const std::string empties = "local s = '[' .. ('[],'):rep(4 * 2^20 - 1) .. '[]]' ";
  const std::string commas = "local s = (','):rep(16 * 2^20) ";
  const std::string rows =
      "local rows = {} for i = 1, 100000 do rows[i] = {name = 'interface ' .. i, index = i, up = true} end ";
  const Case cases[] = {
      {"json.decode of 4M empty arrays, 64 MiB in all",
       empties + "return #json.decode(s)",
       milliseconds(30000),
       64 * kMiB,
       {kMemory}},
      {"json.decode of 4M empty arrays, 64 MiB in all, 3 s",
       empties + "return #json.decode(s)",
       milliseconds(3000),
       64 * kMiB,
       {kMemory, kTimedOut}},
      {"json.decode past its deadline",
       "local s = '[' .. ('1,'):rep(3 * 2^20) .. '1]' local t = os.clock() while os.clock() - t < 0.15 do "
       "end "
       "return #json.decode(s)",
       milliseconds(200),
       0,
       {kTimedOut}},
      {"string.split of 16 MiB of commas, 64 MiB in all",
       commas + "return #string.split(s, ',')",
       milliseconds(30000),
       64 * kMiB,
       {kMemory}},
      {"string.split of 16 MiB of commas, 64 MiB in all, 1 s",
       commas + "return #string.split(s, ',')",
       milliseconds(1000),
       64 * kMiB,
       {kMemory, kTimedOut}},
      {"string.split past its deadline",
       "local s = (','):rep(8 * 2^20) local t = os.clock() while os.clock() - t < 0.15 do end "
       "return #string.split(s, ',')",
       milliseconds(200),
       0,
       {kTimedOut}},
      // A separator that almost matches everywhere: the search takes time
      // with the text and the separator added, never their product (once
      // ten seconds for this one).
      {"string.split by a long separator",
       "return string.split(('a'):rep(2^20), ('a'):rep(2^19) .. 'b')",
       milliseconds(30000),
       0,
       {},
       1},
      // Searches of some milliseconds each that find nothing, seconds of
      // them in all, with too few instructions between them for the count
      // hook: the search itself looks at the deadline.
      {"string.split by a long separator over and over, 1 s",
       "local s, sep = ('a'):rep(2^24), ('a'):rep(2^20) .. 'b' .. ('a'):rep(2^20) "
       "for i = 1, 1000 do string.split(s, sep) end return 0",
       milliseconds(1000),
       0,
       {kTimedOut}},
      {"string.find, plain, over and over, 1 s",
       "local s, sep = ('a'):rep(2^24), ('a'):rep(2^20) .. 'b' .. ('a'):rep(2^20) "
       "for i = 1, 1000 do s:find(sep, 1, true) end return 0",
       milliseconds(1000),
       0,
       {kTimedOut}},
      // Each byte becomes a replacement character of three bytes.
      {"json.encode of 60 MiB of invalid UTF-8",
       "return #json.encode(('\\255'):rep(60 * 2^20))",
       milliseconds(30000),
       0,
       {kMemory},
       0,
       400L << 20},
      // The text string.rep makes leaves its pieces with the allocator
      // beside the 180 MiB value; how much of the earlier cases' memory the
      // allocator still keeps moves the peak between 430 and 480 MiB.
      {"60 MiB of invalid UTF-8 returned",
       "local s = ('\\255'):rep(60 * 2^20) collectgarbage() return s",
       milliseconds(30000),
       0,
       {},
       180 * kMiB,
       520L << 20},
      {"json.encode of a table reused 21 times over",
       // Writing takes seconds: a deadline well before its end, so that a
       // busy machine's slow state close is not taken for a late value.
       "local t = {} for i = 1, 21 do t = {t, t} end return #json.encode(t)",
       milliseconds(500),
       0,
       {kTimedOut, kMemory},
       10485757,
       400L << 20,
       true},
      // Legitimate work.
      {"a 5 MiB document decoded and walked",
       "local rows = {} for i = 1, 65000 do rows[i] = {name = 'interface ' .. i, index = i, up = i % 2 == 0, "
       "speed = i * 1.5, tags = {'a', 'b'}} end "
       "local text = json.encode(rows) assert(#text > 5 * 2^20, #text) "
       "local back = json.decode(text) local sum = 0 "
       "for _, row in ipairs(back) do sum = sum + row.index + #row.tags end "
       "assert(sum == 65000 * 65001 / 2 + 130000) return back",
       milliseconds(30000),
       0,
       {},
       65000},
      {"100,000 records through json",
       rows + "return json.decode(json.encode(rows))",
       milliseconds(30000),
       0,
       {},
       100000},
      {"string.split of 1M lines",
       "return string.split(('line of text\\n'):rep(2^20), '\\n')",
       milliseconds(30000),
       0,
       {},
       kMiB + 1,
       400L << 20},
  };
  for (const auto& c : cases) {
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({c.script});
    // Legitimate work, and work that must end at the memory cap, has the
    // time a sanitizer needs; the deadline of a case that may stop there is
    // what that case is about.
    const bool deadline_counts = std::find(c.errors.begin(), c.errors.end(), kTimedOut) != c.errors.end();
    const milliseconds timeout = deadline_counts ? c.timeout : c.timeout * test::kSanitizerSlowdown;
    job.timeout = timeout;
    if (c.memory_total != 0) job.memory_total = c.memory_total;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = collect(rx, start, timeout + std::chrono::seconds(60));
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name;
    EXPECT_LT(run.took, timeout + kOverrun) << c.name;
    if (c.errors.empty() || (c.value_in_time && run.value() != nullptr && run.took < timeout)) {
      const Value* v = run.value();
      ASSERT_NE(v, nullptr) << c.name << ": " << run.error();
      const std::size_t size = v->as_array() ? v->as_array()->size()
                               : v->as_i64() ? static_cast<std::size_t>(*v->as_i64())
                                             : v->as_str().value_or("").size();
      EXPECT_EQ(size, c.size) << c.name;
    } else {
      EXPECT_EQ(run.value(), nullptr) << c.name;
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), run.error()), c.errors.end())
          << c.name << ": " << run.error();
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, c.max_growth) << c.name;
    std::printf("[ bounds ] %s: %s after %lld ms, peak %ld MiB above the start\n", c.name,
                run.value() != nullptr ? "value" : run.error().substr(0, 30).c_str(),
                static_cast<long long>(run.took.count()), *growth >> 20);
  }
  EXPECT_EQ(script_memory_in_use(), 0u) << "every charge was given back";
}

// A job waits on a program past its deadline while another job holds the
// script thread; when the thread comes free, the program has ended too, and
// the job must not deliver the value it then makes.
TEST(Building, JobPastItsDeadlineGivesNoValueWhenTheThreadWasBusy) {
  auto [late, rx_late] = make_job({"process.exec('sleep', '1') return 'slept'"});
  late.timeout = milliseconds(300);
  auto [busy, rx_busy] =
      make_job({"local t = os.clock() while os.clock() - t < 2 do end return 'busy'"}, ItemId::item(2));
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(late));
  ScriptRunner::instance().submit(std::move(busy));
  auto run_busy = collect(rx_busy, start, std::chrono::seconds(60));
  auto run_late = collect(rx_late, start, std::chrono::seconds(60));
  EXPECT_EQ(run_busy.value_json(), R"("busy")");
  ASSERT_TRUE(run_late.done);
  EXPECT_EQ(run_late.value(), nullptr) << run_late.value_json();
  EXPECT_EQ(run_late.error(), kTimedOut);
}

}  // namespace
}  // namespace va::script
