// Converting scripts' values: conversions started from a metamethod while
// another runs share its nesting bound, and what conversions build counts
// against the job's memory and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "net/tests/support/peak_memory.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

const std::string kTimedOut = kTimeoutText;
const std::string kMemory = "memory error: not enough memory";
constexpr long kMaxGrowth = 400L << 20;
// How long after its time-out a job stopped inside a conversion may end: a
// conversion looks at the deadline every few elements, but one text is
// copied or encoded in one step, which ends at the job's memory cap however
// long the machine takes to fill it (a busy one under a sanitizer: tens of
// seconds).
constexpr std::chrono::seconds kOverrun(10);
constexpr std::chrono::seconds kOneLongStep(60);

// A chain of `n` tables around an innermost one whose `__len` (the script's
// `mt.__len`) converts such a chain again.
const std::string kChain =
    "local mt = {}\n"
    "local function d(n) local t = setmetatable({}, mt) for i = 1, n do t = {t} end return t end\n";

TEST(Conversion, ConversionsStartedFromLenShareTheNestingBound) {
  // Each `__len` converts a 30-deep chain whose own `__len` does the same, 30
  // levels further down; the fifth one starts at depth 121 and fails, and
  // every `__len` above it, whose conversion succeeded, says so.
  const char* converters[] = {"json.encode(x)", "store.put_global('k', x)", "registry.put('k', x)",
                              "log.debug(x)"};
  for (const char* converter : converters) {
    auto run =
        run_script(kChain +
                   "local seen = {}\n"
                   "mt.__len = function()\n"
                   "  local ok, err = pcall(function(x) " +
                   converter +
                   " end, d(30))\n"
                   "  seen[#seen + 1] = ok and 'ok' or tostring(err):match('nested deeper than 128 levels')\n"
                   "  return 0\n"
                   "end\n"
                   "json.encode(d(30))\n"
                   "return seen");
    EXPECT_EQ(run.value_json(), R"(["nested deeper than 128 levels","ok","ok","ok"])") << converter;
  }
  // What was kept goes, with the room it takes.
  EXPECT_EQ(run_script("store.delete_global('k') registry.delete('k')").value_json(), "null");
}

TEST(Conversion, ReenteringConversionsEndsOnlyThatJob) {
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    const char* reentry;  // what mt.__len does before giving 0
    const char* result;   // the job's value
  };
  const std::string thirty_deep = std::string(30, '[') + "{}" + std::string(30, ']');
  const Case cases[] = {
      // The result holds the 30-deep chain: the innermost conversion from
      // `__len` went past the bound and failed, which counts as length 0.
      {"json.encode(d(30))", "return d(30)"},
      {"store.put_global('k', d(30))", "return d(30)"},
      // A table that converts itself from its `__len`, every time anew.
      {"json.encode(d(0))", "return d(0)"},
      // Pushing a decoded value goes on from the depth of the conversion.
      {"json.decode(('['):rep(120) .. (']'):rep(120))", "return d(30)"},
  };
  const std::string expected[] = {thirty_deep, thirty_deep, "{}", thirty_deep};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [job, rx] = make_job(
        {kChain + "mt.__len = function() " + cases[i].reentry + " return 0 end\n" + cases[i].result});
    auto [beside, rx_beside] = make_job({"return 'beside'"}, ItemId::item(2));
    ScriptRunner::instance().submit(std::move(job));
    ScriptRunner::instance().submit(std::move(beside));
    EXPECT_EQ(collect(rx, start).value_json(), expected[i]) << cases[i].reentry;
    EXPECT_EQ(collect(rx_beside, start).value_json(), R"("beside")") << cases[i].reentry;
  }
  EXPECT_EQ(run_script("store.delete_global('k')").value_json(), "null");
}

// Values that grow far beyond the Lua memory that makes them, and large
// values that are legitimate, with the peak resident memory of the process
// below 400 MB above the start. A growing value ends the job with the
// time-out or the memory error, whichever comes first on the machine, and
// soon after the time-out. A legitimate value is given the runner's default
// time-out, which no machine needs for it.
TEST(Conversion, ConversionsStayWithinTheJobsMemoryAndTime) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::seconds timeout;
    // The errors accepted; empty: the value's size (array length or text
    // length) must be `size`.
    std::vector<std::string> errors;
    std::size_t size = 0;
    std::chrono::seconds overrun = kOverrun;
  };
  const std::string doubling = "local t = {} for i = 1, 24 do t = {t, t} end ";
  const std::string rows =
      "local rows = {} for i = 1, 100000 do rows[i] = {name = 'interface ' .. i, index = i, up = true} end ";
  const std::vector<std::string> kGrowing = {kTimedOut, kMemory};
  const std::chrono::seconds kLegitimate(120);
  const Case cases[] = {
      {"a reused table returned", doubling + "return t", std::chrono::seconds(1), kGrowing},
      {"a reused table kept", doubling + "store.put_global('grown', t) return 1", std::chrono::seconds(1),
       kGrowing},
      {"a reused table encoded", doubling + "return json.encode(t)", std::chrono::seconds(1), kGrowing},
      {"a long text encoded six times longer", "return json.encode(('\\1'):rep(60 * 2^20))",
       std::chrono::seconds(30), kGrowing, 0, kOneLongStep},
      {"a long text logged", "log.info(('x'):rep(100 * 2^20), ('x'):rep(100 * 2^20)) return 1",
       std::chrono::seconds(30), kGrowing, 0, kOneLongStep},
      {"one long text kept in 1000 slots",
       "local s = ('x'):rep(2^20) local t = {} for i = 1, 1000 do t[i] = s end store.put_global('k', t) "
       "local kept = store.get_global('k') store.delete_global('k') return kept",
       kLegitimate,
       {},
       1000},
      {"100,000 small records", rows + "return rows", kLegitimate, {}, 100000},
      {"100,000 small records encoded",
       rows + "return #json.encode(rows) > 0 and rows",
       kLegitimate,
       {},
       100000},
      {"a 50 MiB text", "return ('x'):rep(50 * 2^20)", kLegitimate, {}, std::size_t{50} << 20},
  };
  for (const auto& c : cases) {
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({c.script});
    job.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = collect(rx, start, c.timeout + kReportMargin);
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name;
    EXPECT_LT(run.took, c.timeout + c.overrun) << c.name;
    if (c.errors.empty()) {
      const Value* v = run.value();
      ASSERT_NE(v, nullptr) << c.name << ": " << run.error();
      const std::size_t size = v->as_array() ? v->as_array()->size() : v->as_str().value_or("").size();
      EXPECT_EQ(size, c.size) << c.name;
    } else {
      EXPECT_EQ(run.value(), nullptr) << c.name;
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), run.error()), c.errors.end())
          << c.name << ": " << run.error();
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, kMaxGrowth) << c.name;
    std::printf("[ bounds ] %s: %s after %lld ms, peak %ld MiB above the start\n", c.name,
                c.errors.empty() ? "value" : run.error().substr(0, 30).c_str(),
                static_cast<long long>(run.took.count()), *growth >> 20);
  }
  EXPECT_EQ(script_memory_in_use(), 0u) << "every charge was given back";
}

// What the store, the registry and the cache keep takes room from the
// budget of all jobs for as long as it is kept: one 1 MiB text put under a
// thousand keys is refused once the budget is used, with the process's
// memory near that budget; replacing and removing give the room back, so
// the same puts then go on without end; a large table goes through whole.
TEST(Conversion, KeptValuesCountWhileKept) {
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  const std::string text = "local s = ('x'):rep(2^20) ";
  const std::string loop = "for i = 1, 1000 do ";
  const std::string rows =
      "local rows = {} for i = 1, 100000 do rows[i] = {name = 'interface ' .. i, index = i, up = true} end ";
  // What every case leaves kept is removed by `cleanup` before the next.
  const std::string cleanup =
      "for i = 1, 1000 do store.delete_global('k' .. i) store.delete('k' .. i) registry.delete('k' .. i) "
      "cache.delete('k' .. i) end "
      "store.delete_global('rows')";
  struct Case {
    const char* name;
    std::string script;
    std::size_t total;
    std::string result;  // the value's JSON, or the error
  };
  const Case cases[] = {
      {"store.put_global 1000 times", text + loop + "store.put_global('k' .. i, s) end return 1", kTotal,
       kMemory},
      {"store.put per item", text + loop + "store.put('k' .. i, s) end return 1", kTotal, kMemory},
      {"registry.put", text + loop + "registry.put('k' .. i, s) end return 1", kTotal, kMemory},
      {"cache.put", text + loop + "cache.put('k' .. i, s, 3600) end return 1", kTotal, kMemory},
      {"cache.put and registry.put",
       text + loop + "cache.put('k' .. i, s, 3600) registry.put('k' .. i, s) end return 1", kTotal, kMemory},
      // Caught, the refusal leaves the values kept before it.
      {"refused puts caught",
       text + "local n = 0 " + loop +
           "if pcall(store.put_global, 'k' .. i, s) then n = n + 1 end end return n > 30 and n < 64",
       kTotal, "true"},
      {"replacing under one key",
       text + loop + "store.put_global('k1', s) registry.put('k1', s) cache.put('k1', s, 3600) end return 1",
       kTotal, "1"},
      {"putting and removing",
       text + loop +
           "store.put_global('k' .. i, s) store.delete_global('k' .. i) registry.put('k' .. i, s) "
           "registry.delete('k' .. i) cache.put('k' .. i, s, 3600) cache.delete('k' .. i) end return 1",
       kTotal, "1"},
      // Texts shared within one value are kept once.
      {"one text in 1000 slots kept 30 times",
       text +
           "local t = {} for i = 1, 1000 do t[i] = s end for i = 1, 30 do store.put_global('k' .. i, t) end "
           "return #store.get_global('k30')",
       kTotal, "1000"},
      {"100,000 records through store",
       rows + "store.put_global('rows', rows) local back = store.get_global('rows') "
              "return #back == 100000 and back[100000].name",
       kDefaultMemoryTotal, R"("interface 100000")"},
  };
  for (const auto& c : cases) {
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({c.script});
    job.memory_total = c.total;
    job.timeout = std::chrono::seconds(60) * test::kSanitizerSlowdown;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = collect(rx, start, std::chrono::seconds(90) * test::kSanitizerSlowdown);
    ASSERT_TRUE(run.done) << c.name;
    if (run.value() != nullptr) {
      EXPECT_EQ(run.value_json(), c.result) << c.name;
    } else {
      EXPECT_EQ(run.error(), c.result) << c.name;
    }
    // While kept, the values hold their room, and no more than the budget.
    const std::size_t kept = script_memory_in_use();
    EXPECT_LE(kept, c.total) << c.name;
    if (c.result == kMemory) {
      EXPECT_GT(kept, c.total / 2) << c.name << ": the refused puts' values stay kept";
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    std::printf("[ kept ] %s: %s, %zu MiB kept, peak %ld MiB above the start\n", c.name,
                run.value() ? "value" : run.error().substr(0, 30).c_str(), kept >> 20, *growth >> 20);
    if (c.total == kTotal) {
      EXPECT_LT(*growth, 150L << 20) << c.name;
    }
    EXPECT_EQ(run_script(cleanup).value_json(), "null") << c.name;
    EXPECT_EQ(script_memory_in_use(), 0u) << c.name << ": removing gave every value's room back";
  }
}

}  // namespace
}  // namespace va::script
