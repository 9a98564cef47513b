// The real agent with a script that emits small events as fast as it can,
// its server gone: between its connection attempts it writes the events to
// its cache, and once the cache is at its cap it discards them. Its log must
// grow by a few records a second, not by one per event (which once wrote
// megabytes a second and could fill the disk in a day's outage). Prints one
// "[ outage log ]" line per case with the log's growth in bytes a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "agent/src/client/event_cache.hpp"
#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::count_of;
using test::wait_for;
namespace msg = wire::msg;
namespace fs = std::filesystem;

constexpr int64_t kEmitter = 71;
constexpr int64_t kGroup = 7;
constexpr auto kMeasured = 10s;

std::uintmax_t log_bytes(const fs::path& data_dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs", ec)) total += entry.file_size(ec);
  return total;
}

TEST(OutageLog, TheLogGrowsByAFewRecordsASecondUnderAFastEmitter) {
  // Every run emits as fast as the room for waiting events lets it.
  const std::string script =
      "local n = 0 for i = 1, 200000 do if pcall(update_source_args, {'k'}, i) then n = n + 1 end end "
      "return n";
  const struct {
    const char* name;
    bool at_cap;
  } cases[] = {{"cache below its cap", false}, {"cache at its cap", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = test::TimedAgent::start(
        "6f1c2a9e-0000-4000-8000-000000000071",
        {{std::nullopt,
          msg::AddConfig{kGroup, Object::from_pairs({{Text("lua.timeout"), Value::from_i64(60)}})}},
         {std::nullopt, msg::ScheduleItem{ItemId::item(kEmitter),
                                          SourceType::Lua,
                                          Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                          {kGroup},
                                          1}}});
    ASSERT_TRUE(run) << run.error();
    auto& server = (*run)->server();
    ASSERT_TRUE(server.wait_until(
        [](const std::vector<testserver::Received>& got) {
          std::size_t events = 0;
          for (const auto& r : got)
            events += r.packet && std::holds_alternative<msg::Event>(r.packet->payload);
          return events >= 1000;
        },
        60s))
        << "the emitter runs; " << (*run)->processes() << "\n"
        << (*run)->output();
    const fs::path cache = (*run)->data_dir() / "cache" / "events.cache";
    if (c.at_cap) {
      // The cache at its cap (sparse: no disk is filled), its last line whole.
      { std::ofstream(cache, std::ios::binary | std::ios::trunc); }
      fs::resize_file(cache, client::kCacheFileLimit - 1);
      std::ofstream(cache, std::ios::binary | std::ios::app) << '\n';
    }
    // The server goes: every attempt after it fails at once (the relay knows
    // no such node), and the agent waits 5 s between them.
    server.stop();
    ASSERT_TRUE(wait_for([&] { return count_of((*run)->logs(), "Client error: ") >= 1; }, 60s));
    std::this_thread::sleep_for(2s);
    const std::uintmax_t before = log_bytes((*run)->data_dir());
    const std::string text_before = (*run)->logs();
    const auto started = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    const std::uintmax_t after = log_bytes((*run)->data_dir());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string text_after = (*run)->logs();
    const std::string text = text_after.substr(std::min(text_before.size(), text_after.size()));
    const double rate = static_cast<double>(after - before) / seconds;
    std::printf(
        "[ outage log ] %s: %.0f bytes of log a second over %.1f s (%zu lines; %zu cached-event records, %zu "
        "discarding records); cache %.1f MiB\n",
        c.name, rate, seconds, count_of(text, "\n"), count_of(text, "agent::client: Cached "),
        count_of(text, "Cache file too large"), static_cast<double>(fs::file_size(cache)) / (1 << 20));
    EXPECT_GE(count_of(text, c.at_cap ? "Cache file too large" : "agent::client: Cached "), 1u)
        << "events went to the cache meanwhile";
    // A few records a second and the reconnection's own every 5 s: well
    // under a kilobyte a second; the bound leaves room for a busy machine.
    EXPECT_LT(rate, 20'000.0);
    if (c.at_cap) {
      EXPECT_EQ(fs::file_size(cache), client::kCacheFileLimit);
    }
  }
}

}  // namespace
}  // namespace va
