// The real agent on a link slower than its items: an Http item whose body is
// 4 MiB runs every second, and the agent reaches its relay through a proxy
// that passes 120 kB/s. The events the link cannot take wait within the
// agent's room for waiting events; the rest are dropped and counted in WARN
// records. The agent's peak resident memory is read as a user would
// (/usr/bin/time -v on the whole process), and what arrived is checked for
// events sent twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

constexpr int64_t kItem = 57;
constexpr std::size_t kBody = std::size_t{4} << 20;

std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

// The counts of the agent's WARN records about dropped events.
std::pair<std::size_t, std::size_t> drop_records(const std::filesystem::path& logs) {
  std::size_t bursts = 0;
  std::size_t dropped = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("Dropped an event of") != std::string::npos) ++bursts;
      const auto at = line.find("Dropped ");
      std::size_t n = 0;
      if (at != std::string::npos && std::sscanf(line.c_str() + at, "Dropped %zu events", &n) == 1)
        dropped += n;
    }
  }
  return {bursts, dropped};
}

TEST(SlowLink, AnHttpItemFasterThanTheLinkKeepsTheAgentsMemoryBounded) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir dir;
  test::Child http({"python3", source_dir() + "/net/tests/http/http_server.py"}, dir.path() / "http.out");
  auto port = http.first_line(10s);
  ASSERT_TRUE(port) << http.err();
  const std::string url = "http://127.0.0.1:" + *port + "/big?n=" + std::to_string(kBody);

  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000057",
      {{std::nullopt, msg::ScheduleItem{ItemId::item(kItem),
                                        SourceType::Http,
                                        Object::from_pairs({{Text("url"), Value::from_string(url)},
                                                            {Text("method"), Value::from_string("Get")}}),
                                        {},
                                        1}}},
      test::TimedAgentOptions{.link_rate = 120'000});
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();
  const auto seconds = std::chrono::seconds(150);
  std::this_thread::sleep_for(seconds);  // the measurement's length

  std::size_t values = 0;
  std::size_t errors = 0;
  std::set<DateTime> times;
  for (const auto& r : server.received()) {
    if (!r.packet) continue;
    const auto* event = std::get_if<msg::Event>(&r.packet->payload);
    if (!event || event->event.origin_id() != ItemId::item(kItem)) continue;
    if (const auto* v = event->event.get_if<ValueEvent>()) {
      ++values;
      times.insert(v->timestamp);
      EXPECT_EQ(v->value.as_str().value_or("").size(), kBody);
    } else {
      ++errors;
    }
  }
  const std::size_t sessions = server.sessions();
  const auto [bursts, dropped] = drop_records((*run)->data_dir() / "logs");
  const auto peak = (*run)->stop_and_read_peak_kb();
  ASSERT_TRUE(peak) << peak.error();
  std::printf(
      "[ slow link ] %lld s at 120 kB/s, 4 MiB every second: %zu sessions, %zu values delivered (%zu sent "
      "twice), %zu other events, %zu dropped in %zu bursts (WARN records), agent peak %lld kB\n",
      static_cast<long long>(seconds.count()), sessions, values, values - times.size(), errors, dropped,
      bursts, *peak);
  EXPECT_GT(values, 0u);
  EXPECT_GT(dropped, 0u) << "a link this slow cannot take every value, and the drops are counted";
  if (!test::kSanitizedBuild) {
    EXPECT_LT(*peak * 1024, 300'000'000LL);
  }
}

}  // namespace
}  // namespace va
