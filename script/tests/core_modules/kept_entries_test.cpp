// What the store, the registry and the cache keep beyond their values: a
// kept entry counts its key and the entry itself against the budget of all
// jobs while it is kept, and a pending marker its key while it stands. A
// program of its own, so that the count starts at zero and every case can
// show exactly what its entries hold.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "net/tests/support/peak_memory.hpp"
#include "script/src/core_modules/cache.hpp"
#include "script/tests/core_modules/rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::size_t kTotal = std::size_t{64} << 20;
const std::string kIdent = "item 7 ";

JobRun run_in_budget(std::string script) {
  auto [job, rx] = make_job({std::move(script)});
  job.memory_total = kTotal;
  job.ident = kIdent;
  job.timeout = std::chrono::seconds(60) * test::kSanitizerSlowdown;
  return run_job(std::move(job), std::move(rx));
}

// Once the jobs' states have closed, everything still counted is kept.
std::size_t kept_once_jobs_closed() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (script_memory_in_use() != script_memory_kept() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << "a job's state still holds memory";
  return script_memory_kept();
}

// The process-wide cache the jobs use (they made it already).
std::shared_ptr<cache::Cache> shared_cache() {
  static asio::io_context unused;
  return cache::init_cache(unused.get_executor());
}

// Puts under keys `base` .. i until a put is refused for want of room and
// gives {n = , bytes = }: the entries kept and their keys' bytes. `put` is a
// statement on `key`. A reserve is dropped at the refusal, so that the job
// still has room to answer; the 1 MiB keys go at once, so the room is the
// entries' and not the job's garbage.
std::string fill(const std::string& put, const std::string& base = "('k'):rep(2^20)", int tries = 1000) {
  return "local reserve = ('r'):rep(2^16) local base = " + base +
         " local function try(i) local key = base .. i " + put +
         " return #key end "
         "local n, bytes = 0, 0 "
         "for i = 1, " +
         std::to_string(tries) +
         " do "
         "  local ok, got = pcall(try, i) "
         "  if not ok then "
         "    reserve = nil collectgarbage() "
         "    assert(tostring(got) == 'not enough memory', tostring(got)) "
         "    return {n = n, bytes = bytes} "
         "  end "
         "  n, bytes = n + 1, bytes + got "
         "  if got > 4096 then collectgarbage() end "
         "end "
         "return 'never refused'";
}

// The {n = , bytes = } a fill gave.
struct Counts {
  std::size_t n = 0;
  std::size_t bytes = 0;
};
std::optional<Counts> counts_of(const JobRun& run) {
  const Value* v = run.value();
  const Object* o = v != nullptr ? v->as_object() : nullptr;
  if (o == nullptr) return std::nullopt;
  const Value* n = o->find("n");
  const Value* bytes = o->find("bytes");
  if (n == nullptr || bytes == nullptr || !n->as_i64() || !bytes->as_i64()) return std::nullopt;
  return Counts{static_cast<std::size_t>(*n->as_i64()), static_cast<std::size_t>(*bytes->as_i64())};
}

// A kept entry takes its key's length and kKeptEntryBytes (the values here
// count nothing), until it goes: after a put refused at the room, the
// entries hold exactly that; removing, replacing or purging them gives it
// all back, and the same puts then fill the room again.
TEST(KeptEntries, KeysAndEntriesCountWhileKept) {
  ASSERT_EQ(script_memory_in_use(), 0u) << "no job ran before";
  struct Case {
    const char* name;
    std::string fill;        // returns {n, bytes}: entries kept, their keys' bytes
    std::size_t key_prefix;  // bytes each stored key has beyond the script's key
    std::string give_back;   // `n` is the count kept; empty: the cache is purged as expired
    bool refused;            // the fill ends at the room
  };
  const std::string k = "local k = ('k'):rep(2^20) ";
  const Case cases[] = {
      {"store.put_global, deleted", fill("store.put_global(key, true)"), 0,
       k + "for i = 1, n do store.delete_global(k .. i) end", true},
      {"store.put, deleted", fill("store.put(key, true)"), kIdent.size(),
       k + "for i = 1, n do store.delete(k .. i) end", true},
      {"registry.put, deleted", fill("registry.put(key, true)"), 0,
       k + "for i = 1, n do registry.delete(k .. i) end", true},
      {"cache.put, deleted", fill("cache.put(key, true, 3600)"), 0,
       k + "for i = 1, n do cache.delete(k .. i) end", true},
      {"cache.put, expired and purged", fill("cache.put(key, true, 60)"), 0, "", true},
      // The entry that replaces one under the same key takes the room of the
      // one it replaces.
      {"1000 puts under one key in each map, replaced",
       k + "for i = 1, 1000 do store.put_global(k, i) registry.put(k, i) cache.put(k, i, 3600) end "
           "return {n = 3, bytes = 3 * #k}",
       0, k + "store.delete_global(k) registry.delete(k) cache.delete(k)", false},
      // Entries with no key or value of any size are still refused at the
      // room.
      {"3,000,000 small entries", fill("store.put_global(key, 1)", "'s'", 3'000'000), 0,
       "for i = 1, n do store.delete_global('s' .. i) end", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    va::testing::PeakMemory peak;
    for (int round = 1; round <= 2; ++round) {  // the second round refills the room the first gave back
      auto run = run_in_budget(c.fill);
      ASSERT_TRUE(run.done);
      const auto got = counts_of(run);
      ASSERT_TRUE(got) << run.value_json();
      const auto [n, bytes] = *got;
      if (c.refused) {
        // The room holds the job's own memory too; the entries take most of it.
        EXPECT_GT((bytes + n * kKeptEntryBytes), kTotal / 2) << "round " << round;
      }
      EXPECT_EQ(kept_once_jobs_closed(), bytes + n * (c.key_prefix + kKeptEntryBytes)) << "round " << round;
      std::printf("[ kept ] %s, round %d: %zu entries, %zu MiB kept\n", c.name, round, n,
                  script_memory_kept() >> 20);
      if (c.give_back.empty()) {
        EXPECT_EQ(shared_cache()->purge(cache::Clock::now() + 120s), n);
      } else {
        EXPECT_EQ(run_in_budget("local n = " + std::to_string(n) + " " + c.give_back).value_json(), "null");
      }
      EXPECT_EQ(kept_once_jobs_closed(), 0u) << "round " << round << ": the room came back";
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, 150L << 20);
  }
}

// A pending marker counts its key once, the marker and the entry while it
// stands; the job that set it ending gives the room back. Marking keys of
// any size ends at the room, and soon.
TEST(KeptEntries, PendingMarkersCountWhileTheyStand) {
  ASSERT_EQ(script_memory_kept(), 0u) << "nothing kept before";
  const std::size_t marker_bytes = kKeptEntryBytes + cache::kMarkerBytes;
  struct Case {
    const char* name;
    std::string base;  // of the keys marked
    int tries;
  };
  const Case cases[] = {
      {"1 MiB keys", "('k'):rep(2^20)", 1000},
      {"short keys", "'m'", 1'000'000},
  };
  for (const auto& c : cases) {
    // The job marks "gate" first and then keys until refused, and waits on
    // "gate" until the test, having read what the markers hold, opens it.
    const std::string script = "cache.mark_pending('gate') local counts = (function() " +
                               fill("cache.mark_pending(key)", c.base, c.tries) +
                               " end)() "
                               "cache.get('gate') return counts";
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      va::testing::PeakMemory peak;
      auto [job, rx] = make_job({script});
      job.memory_total = kTotal;
      job.timeout = std::chrono::seconds(60) * test::kSanitizerSlowdown;
      const auto start = std::chrono::steady_clock::now();
      const auto limit = job_wait(job);
      ScriptRunner::instance().submit(std::move(job));
      std::shared_ptr<cache::Marker> gate;
      while (std::chrono::steady_clock::now() < start + limit) {
        auto found = shared_cache()->get("gate", cache::Clock::now());
        if (auto* m = std::get_if<std::shared_ptr<cache::Marker>>(&found);
            m != nullptr && (*m)->receivers() > 0) {
          gate = *m;
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(gate) << "the job never waited on its gate";
      const std::size_t held = script_memory_kept();
      shared_cache()->put("gate", Value::from_bool(true), cache::Clock::time_point::max());
      auto run = collect(rx, start, limit);
      ASSERT_TRUE(run.done);
      const auto got = counts_of(run);
      ASSERT_TRUE(got) << run.value_json();
      const auto [n, bytes] = *got;
      EXPECT_GT(bytes + n * marker_bytes, kTotal / 2);
      EXPECT_EQ(held, bytes + n * marker_bytes + (4 + marker_bytes))
          << "the markers and the gate, each key once";
      std::printf("[ kept ] %s: %zu markers, %zu MiB held, %lld ms\n", c.name, n, held >> 20,
                  static_cast<long long>(run.took.count()));
      shared_cache()->remove("gate");
      EXPECT_EQ(kept_once_jobs_closed(), 0u) << "the job's end released its markers";
      const auto growth = peak.growth_bytes();
      ASSERT_TRUE(growth.has_value());
      EXPECT_LT(*growth, 150L << 20);
    }
  }
}

}  // namespace
}  // namespace va::script
