// The real agent with a name server that takes queries and never answers:
// in the test's own namespaces /etc/resolv.conf names 127.0.0.1 port 53,
// where the test holds a UDP socket it never reads (silent-dns-run.sh).
// Http items and scripts' http calls of such names end at their deadlines,
// a local Http item beside them is not held, and a stop in that window is
// prompt and orderly. The second case runs 100 such items (VA_SILENT_DNS_ITEMS)
// every second for VA_SILENT_DNS_SECONDS (10 by default; a minute by hand)
// and compares the agent's threads and memory before and after.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace msg = wire::msg;

constexpr int64_t kGroup = 5;

std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

// Takes every query and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// What arrived from the agent, with when.
class Arrivals {
 public:
  void add(const testserver::Received& r) {
    std::lock_guard lock(mutex_);
    seen_.push_back({Clock::now(), r});
  }
  // Arrival times of the events of `item`, and the first error's text.
  std::vector<Clock::time_point> of_item(int64_t item, bool errors,
                                         std::string* first_error = nullptr) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& [at, r] : seen_) {
      if (!r.packet) continue;
      const auto* event = std::get_if<msg::Event>(&r.packet->payload);
      if (!event || event->event.origin_id() != ItemId::item(item)) continue;
      const auto* error = event->event.get_if<ErrorEvent>();
      if ((error != nullptr) != errors) continue;
      if (error && first_error && first_error->empty()) *first_error = std::string(error->message.view());
      out.push_back(at);
    }
    return out;
  }
  std::optional<Clock::time_point> reply(uint64_t id, std::string* text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [at, r] : seen_) {
      if (r.packet && r.packet->id == id) {
        *text = testserver::describe(r);
        return at;
      }
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, testserver::Received>> seen_;
};

// Threads and resident memory (kB) of a process, from /proc.
struct ProcessState {
  long threads = 0;
  long rss_kb = 0;
};
ProcessState state_of(pid_t pid) {
  ProcessState out;
  std::istringstream in(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
  }
  return out;
}

Object vars(std::initializer_list<std::pair<const char*, int64_t>> pairs) {
  std::vector<std::pair<Text, Value>> out;
  for (const auto& [k, v] : pairs) out.emplace_back(Text(k), Value::from_i64(v));
  return Object::from_pairs(std::move(out));
}

msg::ScheduleItem http_item(int64_t id, const std::string& url) {
  return msg::ScheduleItem{ItemId::item(id),
                           SourceType::Http,
                           Object::from_pairs({{Text("url"), Value::from_string(url)},
                                               {Text("method"), Value::from_string("Get")}}),
                           {kGroup},
                           1};
}

class SilentNameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VA_SILENT_DNS")) GTEST_SKIP() << "needs its own namespaces (silent-dns-run.sh as root)";
    if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
    ASSERT_TRUE(silent_.bound()) << "port 53 of 127.0.0.1 is taken";
    http_.emplace(std::vector<std::string>{"python3", source_dir() + "/net/tests/http/http_server.py"},
                  dir_.path() / "http.out");
    auto port = http_->wait_for("\n");
    ASSERT_TRUE(port) << "the test HTTP server did not start";
    local_url_ = "http://127.0.0.1:" + std::to_string(std::stoi(*port)) + "/status/200";
  }

  SilentNameServer silent_;
  test::TempDir dir_;
  std::optional<test::Child> http_;
  std::string local_url_;
};

TEST_F(SilentNameServerTest, TransfersEndAtTheirDeadlinesAndTheStopIsPrompt) {
  const std::string script = "return http.get('http://script.silent.test/').status";
  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000072",
      {{std::nullopt, msg::AddConfig{kGroup, vars({{"http.timeout", 1}, {"lua.timeout", 1}})}},
       {std::nullopt, http_item(1, local_url_)},
       {std::nullopt, http_item(2, "http://item.silent.test/")},
       {std::nullopt, msg::ScheduleItem{ItemId::item(3),
                                        SourceType::Lua,
                                        Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                        {kGroup},
                                        1}}});
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();
  Arrivals arrivals;
  server.on_receive([&](const testserver::Received& r) { arrivals.add(r); });

  // Both silent items have failed once: every lookup is under way.
  for (int i = 0; i < 200; ++i) {
    if (!arrivals.of_item(2, true).empty() && !arrivals.of_item(3, true).empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(arrivals.of_item(2, true).empty()) << (*run)->processes() << "\n" << (*run)->output();

  // Test runs of both kinds, each with a deadline of 1 s.
  const auto sent = Clock::now();
  ASSERT_TRUE(server.send(
      {21,
       msg::TestSource{SourceType::Http,
                       Object::from_pairs({{Text("url"), Value::from_string("http://test-run.silent.test/")},
                                           {Text("method"), Value::from_string("Get")}}),
                       vars({{"http.timeout", 1}}),
                       {kGroup}}}));
  ASSERT_TRUE(
      server.send({22, msg::TestSource{SourceType::Lua,
                                       Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                       vars({{"lua.timeout", 1}}),
                                       {kGroup}}}));
  const auto slack = 200ms * test::kSanitizerSlowdown;
  for (uint64_t id : {21u, 22u}) {
    std::string text;
    std::optional<Clock::time_point> at;
    for (int i = 0; i < 100 && !(at = arrivals.reply(id, &text)); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(at) << "no answer to test run " << id;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*at - sent);
    std::printf("[ timing ] test run %llu answered after %lld ms: %s\n", static_cast<unsigned long long>(id),
                static_cast<long long>(took.count()), text.c_str());
    EXPECT_GE(took, 1s) << text;
    EXPECT_LT(took, 1s + slack) << text;
  }

  // A window of a few seconds: the local item keeps its cadence, the
  // scheduler's own for an interval of 1 s (the run ends, one interval
  // passes, the next starts on the second: about 2 s apart).
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(6s);
  const auto window_end = Clock::now();
  const auto local = arrivals.of_item(1, false);
  ASSERT_GE(local.size(), 4u) << (*run)->output();
  Clock::duration widest{};
  for (std::size_t i = 1; i < local.size(); ++i) widest = std::max(widest, local[i] - local[i - 1]);
  std::printf("[ timing ] local item: %zu values, widest gap %lld ms\n", local.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(widest).count()));
  EXPECT_LT(widest, 2s + 500ms * test::kSanitizerSlowdown);
  EXPECT_GT(local.back(), window_end - 2s - 500ms * test::kSanitizerSlowdown) << "the local item stopped";
  EXPECT_TRUE(arrivals.of_item(1, true).empty()) << "the local item failed";
  for (int64_t item : {2, 3}) {
    std::string first;
    auto failed = arrivals.of_item(item, true, &first);
    std::erase_if(failed, [&](Clock::time_point at) { return at < window_start; });
    std::printf("[ timing ] item %lld: %zu errors in the window, the first: %s\n",
                static_cast<long long>(item), failed.size(), first.c_str());
    // Each run takes its deadline (1 s), then the cadence above.
    EXPECT_GE(failed.size(), 2u) << "item " << item;
    EXPECT_NE(first.find("deadline has elapsed"), std::string::npos) << first;
  }

  // A stop while lookups are under way.
  const auto took = (*run)->terminate_within(10s);
  ASSERT_TRUE(took) << "still running 10 s after SIGTERM";
  std::printf("[ timing ] SIGTERM ended the agent after %lld ms\n", static_cast<long long>(took->count()));
  EXPECT_LT(*took, 1s * test::kSanitizerSlowdown);
  EXPECT_EQ((*run)->exit_status(), 0);
  const auto logs = (*run)->logs();
  EXPECT_EQ(logs.find("The stop did not end within"), std::string::npos) << logs;
}

TEST_F(SilentNameServerTest, ManyItemsKeepThreadsAndMemoryBounded) {
  const char* given = std::getenv("VA_SILENT_DNS_SECONDS");
  const auto seconds = std::chrono::seconds(given ? std::atoi(given) : 10);
  const char* items = std::getenv("VA_SILENT_DNS_ITEMS");
  const int kItems = items ? std::atoi(items) : 100;
  std::vector<wire::Packet> on_session{{std::nullopt, msg::AddConfig{kGroup, vars({{"http.timeout", 1}})}}};
  for (int i = 0; i < kItems; ++i) {
    on_session.push_back(
        {std::nullopt, http_item(100 + i, "http://item-" + std::to_string(i) + ".silent.test/")});
  }
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000073", std::move(on_session));
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();
  std::atomic<std::size_t> errors{0};
  server.on_receive([&](const testserver::Received& r) {
    if (!r.packet) return;
    const auto* event = std::get_if<msg::Event>(&r.packet->payload);
    if (event && event->event.get_if<ErrorEvent>()) ++errors;
  });
  // Every item has failed once or more: the agent is in its steady state.
  for (int i = 0; i < 300 && errors < 2u * static_cast<std::size_t>(kItems); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(errors.load(), 2u * static_cast<std::size_t>(kItems)) << (*run)->output();
  const pid_t pid = (*run)->agent_pid();
  ASSERT_GT(pid, 0);
  const auto before = state_of(pid);
  const std::size_t errors_before = errors;
  std::this_thread::sleep_for(seconds);
  const auto after = state_of(pid);
  const std::size_t ended = errors - errors_before;
  std::printf(
      "[ measure ] %d items for %lld s: %zu transfers ended at their deadline (%.0f a second); "
      "threads %ld -> %ld, resident %ld kB -> %ld kB\n",
      kItems, static_cast<long long>(seconds.count()), ended,
      static_cast<double>(ended) / static_cast<double>(seconds.count()), before.threads, after.threads,
      before.rss_kb, after.rss_kb);
  EXPECT_GE(ended, static_cast<std::size_t>(seconds.count() * kItems / 4));
  EXPECT_LE(after.threads, before.threads + 2);
  // A sanitizer's own memory counts in the figure: the bound holds in the plain build.
  if (!test::kSanitizedBuild) {
    EXPECT_LT(after.rss_kb, before.rss_kb + 32 * 1024);
  }
  const auto took = (*run)->terminate_within(10s);
  ASSERT_TRUE(took) << "still running 10 s after SIGTERM";
  EXPECT_EQ((*run)->exit_status(), 0);
  const auto peak = (*run)->stop_and_read_peak_kb();
  ASSERT_TRUE(peak) << peak.error();
  std::printf("[ measure ] SIGTERM took %lld ms; peak resident set %lld kB\n",
              static_cast<long long>(took->count()), *peak);
}

}  // namespace
}  // namespace va
