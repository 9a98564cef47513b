// The shared script cache: the map's own rules (expiry, markers, purge) and
// scripts of several jobs meeting through it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "script/src/core_modules/cache.hpp"
#include "script/tests/core_modules/rig.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using cache::Cache;
using cache::Clock;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);

bool is_absent(const Cache::Lookup& l) {
  return std::holds_alternative<std::monostate>(l);
}
std::string value_json(const Cache::Lookup& l) {
  const auto* v = std::get_if<Value>(&l);
  return v ? v->to_json() : "<none>";
}

TEST(Cache, ValuesLiveUntilTheirExpiryAndThePurgeRemovesThem) {
  Cache c;
  c.put("a", Value::from_i64(1), t0 + 60s);
  c.put("zero", Value::from_i64(2), t0);
  EXPECT_EQ(value_json(c.get("a", t0)), "1");
  EXPECT_EQ(value_json(c.get("a", t0 + 59s)), "1");
  // Expired from the instant the expiry is reached; still in the map.
  EXPECT_TRUE(is_absent(c.get("a", t0 + 60s)));
  EXPECT_TRUE(is_absent(c.get("zero", t0)));
  EXPECT_TRUE(is_absent(c.get("never", t0)));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.purge(t0 + 1s), 1u);  // "zero" only
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.purge(t0 + 60s), 1u);
  EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, MarkersReplaceValuesAndAreWaitedOnEvenWhenExpired) {
  Cache c;
  c.put("k", Value::from_string("old"), t0 + 60s);
  auto marker = c.mark_pending("k", t0 + 300s);
  // The value is gone; readers find the marker, also after its expiry.
  auto found = c.get("k", t0 + 400s);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<cache::Marker>>(found));
  EXPECT_EQ(std::get<std::shared_ptr<cache::Marker>>(found).get(), marker.get());
  // A put with nobody waiting sends nothing and leaves a value.
  c.put("k", Value::from_string("new"), t0 + 60s);
  EXPECT_EQ(value_json(c.get("k", t0)), "\"new\"");
}

TEST(Cache, ReleaseRemovesOnlyTheMarkerThatStillStands) {
  struct Case {
    const char* name;
    void (*after_marking)(Cache&);
    std::size_t left;  // entries after the release
  };
  const Case cases[] = {
      {"still standing", [](Cache&) {}, 1},
      {"marked again", [](Cache& c) { c.mark_pending("k", t0 + 300s); }, 2},
      {"replaced by a value", [](Cache& c) { c.put("k", Value::from_i64(1), t0 + 60s); }, 2},
      {"removed", [](Cache& c) { c.remove("k"); }, 1},
      {"purged", [](Cache& c) { c.purge(t0 + 300s); }, 1},
      {"removed and marked again",
       [](Cache& c) {
         c.remove("k");
         c.mark_pending("k", t0 + 300s);
       },
       2},
  };
  for (const auto& c : cases) {
    Cache cache;
    cache.put("other", Value::from_i64(2), t0 + 600s);
    auto marker = cache.mark_pending("k", t0 + 300s);
    c.after_marking(cache);
    cache.release(*marker);
    EXPECT_EQ(cache.size(), c.left) << c.name;
    EXPECT_EQ(value_json(cache.get("other", t0)), "2") << c.name;
    cache.release(*marker);  // a second release finds nothing
    EXPECT_EQ(cache.size(), c.left) << c.name;
  }
}

TEST(Cache, ExpiryOfHugeTtlsIsTheLatestInstant) {
  EXPECT_EQ(cache::expiry_after(t0, 60), t0 + 60s);
  EXPECT_EQ(cache::expiry_after(t0, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(cache::expiry_after(t0, 9223372036854775ULL), Clock::time_point::max());
}

// Readers on a marker: a value put while they wait reaches every one of
// them, also when it expires at once; a close without a value fails them.
TEST(Cache, WaitingReadersGetThePutValueOrTheClose) {
  struct Case {
    const char* name;
    void (*act)(Cache&);
    const char* outcome;
  };
  const Case cases[] = {
      {"put", [](Cache& c) { c.put("k", Value::from_string("v"), t0 + 60s); }, "\"v\""},
      {"put with ttl 0", [](Cache& c) { c.put("k", Value::from_string("v"), Clock::time_point{}); }, "\"v\""},
      {"mark again", [](Cache& c) { c.mark_pending("k", t0 + 300s); }, "closed"},
      {"delete", [](Cache& c) { c.remove("k"); }, "closed"},
      {"purge", [](Cache& c) { c.purge(Clock::time_point::max()); }, "closed"},
  };
  for (const auto& tc : cases) {
    Cache c;
    auto marker = c.mark_pending("k", t0 + 300s);
    asio::io_context io;
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<cache::Marker> m, std::vector<std::string>& out) -> asio::awaitable<void> {
            auto o = co_await m->receive();
            out.push_back(o.value ? o.value->to_json() : "closed");
          }(marker, got),
          asio::detached);
    }
    io.run_for(50ms);
    EXPECT_EQ(marker->receivers(), 2u) << tc.name;
    tc.act(c);
    io.run_for(200ms);
    EXPECT_EQ(got, (std::vector<std::string>{tc.outcome, tc.outcome})) << tc.name;
    EXPECT_EQ(marker->receivers(), 0u) << tc.name;
  }
}

// --- scripts -------------------------------------------------------------------------

TEST(CacheScripts, PutAndGetWithinAJob) {
  struct Case {
    const char* script;
    const char* value;
  };
  const Case cases[] = {
      {"cache.put('s1', 'a', 60) return cache.get('s1')", "\"a\""},
      {"return cache.get('s-never-put') == nil", "true"},
      {"cache.put('s2', 'a', 0) return cache.get('s2') == nil", "true"},
      {"cache.put('s3', nil, 60) return cache.get('s3') == nil", "true"},
      // A read builds a new table; changing it changes nothing cached.
      {"cache.put('s4', {1, 2}, 60) local t = cache.get('s4') t[1] = 9 "
       "return {cache.get('s4'), rawequal(t, cache.get('s4'))}",
       "[[1,2],false]"},
      {"return select('#', cache.delete('s-never-set'))", "0"},
      {"cache.put('s5', 1, 60) cache.delete('s5') return cache.get('s5') == nil", "true"},
      // Reads that find no marker finish at once, so pcall is no obstacle;
      // a marker has to be waited for, which pcall cannot.
      {"cache.put('s6', 1, 60) cache.put('s7', 1, 0) cache.mark_pending('s8') "
       "local a = {pcall(cache.get, 's6')} local b = {pcall(cache.get, 's7')} "
       "local c = {pcall(cache.get, 's-none')} local d = {pcall(cache.get, 's8')} "
       "return {a[1], a[2], b[1], b[2] == nil, c[1], d[1], tostring(d[2])}",
       "[true,1,true,true,true,false,\"attempt to yield across metamethod/C-call boundary\"]"},
  };
  for (const auto& c : cases) {
    auto run = run_item(c.script, ItemId::item(1));
    EXPECT_EQ(run.value_json(), c.value) << c.script;
  }
}

TEST(CacheScripts, ArgumentsAreCheckedBeforeAnythingChanges) {
  auto run = run_item(
      "cache.put('a1', 1, 60) local ok, e = pcall(cache.put, 'a1', 2, -1) "
      "local ok2, e2 = pcall(cache.put, {}, 2, 60) "
      "local t = {} t.t = t local ok3 = pcall(cache.put, 'a1', t, 60) "
      "return {ok, tostring(e):match('^bad argument #3') ~= nil, ok2, ok3, cache.get('a1')}",
      ItemId::item(1));
  EXPECT_EQ(run.value_json(), "[false,true,false,false,1]");
}

TEST(CacheScripts, AValuePutByOneItemIsReadByAnother) {
  run_item("cache.put('shared-k', 'from 1', 60)", ItemId::item(1));
  EXPECT_EQ(run_item("return cache.get('shared-k')", ItemId::item(2)).value_json(), "\"from 1\"");
}

// Two jobs side by side on the runner: `writer` starts first, `reader` a
// moment later, while the writer holds its marker.
struct Pair {
  JobRun writer, reader;
};
Pair run_pair(const std::string& writer, const std::string& reader) {
  auto [wjob, wrx] = make_job({writer}, ItemId::item(1));
  auto [rjob, rrx] = make_job({reader}, ItemId::item(2));
  wjob.timeout = rjob.timeout = 20s;
  const auto wait = job_wait(wjob);
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(wjob));
  std::this_thread::sleep_for(200ms);
  ScriptRunner::instance().submit(std::move(rjob));
  Pair p;
  p.reader = collect(rrx, start, wait);
  p.writer = collect(wrx, start, wait);
  return p;
}

TEST(CacheScripts, AReaderWaitsForTheValueOfAMarkedKey) {
  auto p = run_pair("cache.mark_pending('m1') sleep(1) cache.put('m1', {x = 1}, 60) return 'put'",
                    "return cache.get('m1')");
  EXPECT_EQ(p.writer.value_json(), "\"put\"");
  EXPECT_EQ(p.reader.value_json(), "{\"x\":1}");
  EXPECT_GE(p.reader.took, 900ms);
  // Later reads find the value.
  EXPECT_EQ(run_item("return cache.get('m1').x", ItemId::item(3)).value_json(), "1");
}

TEST(CacheScripts, ReadersFailWhenTheMarkerGoesAway) {
  struct Case {
    const char* writer;
    const char* key;
  };
  const Case cases[] = {
      {"cache.mark_pending('g1') sleep(1) cache.delete('g1') sleep(1) return 1", "g1"},
      {"cache.mark_pending('g2') sleep(1) cache.mark_pending('g2') sleep(1) cache.put('g2', 2, 60) return 1",
       "g2"},
      // The writer ends without a put: its marker goes with it.
      {"cache.mark_pending('g3') sleep(1) return 1", "g3"},
  };
  for (const auto& c : cases) {
    auto p = run_pair(c.writer, std::string("return cache.get('") + c.key + "')");
    EXPECT_EQ(p.writer.value_json(), "1") << c.writer;
    EXPECT_EQ(p.reader.error().rfind("channel closed\nstack traceback:", 0), 0u) << p.reader.error();
    EXPECT_LT(p.reader.took, 1900ms) << c.writer;
  }
  // The replaced marker's later readers waited on the new one; the released
  // marker is gone entirely.
  EXPECT_EQ(run_item("return cache.get('g2')", ItemId::item(3)).value_json(), "2");
  EXPECT_EQ(run_item("return cache.get('g3') == nil", ItemId::item(3)).value_json(), "true");
}

TEST(CacheScripts, AMarkedKeyIsWaitedOnUntilTheJobTimesOut) {
  auto [wjob, wrx] = make_job({"cache.mark_pending('t1') sleep(5) return 1"}, ItemId::item(1));
  auto [rjob, rrx] = make_job({"return cache.get('t1')"}, ItemId::item(2));
  rjob.timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(wjob));
  std::this_thread::sleep_for(100ms);
  ScriptRunner::instance().submit(std::move(rjob));
  auto reader = collect(rrx, start);
  EXPECT_EQ(reader.error(), kTimeoutText);
  auto writer = collect(wrx, start);
  EXPECT_EQ(writer.value_json(), "1");
}

}  // namespace
}  // namespace va::script
