// The agent's own CPU time under a steady load: the real agent program,
// connected through a real relay to the test server, runs 10,000 calculated
// items at a 1 s interval (the scheduler's limit of 1000 runs in progress
// and its 1000 ms tick make that about 1,000 events a second). After a
// warm-up the agent's user and system time is read from /proc over the
// measured span and printed as a share of one core, with the events the
// server received per second and the agent's thread count; the CPU time of
// the start and the warm-up (taking the items over) is printed apart.
//
// Load and span: VA_BENCH_ITEMS (10000), VA_BENCH_SECONDS (60); the share
// it must stay under, in percent: VA_BENCH_MAX_CPU (none: only reported).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::crash_line;
using test::read_file;
namespace msg = wire::msg;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

// User plus system time of every thread of the process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

TEST(AgentCpu, CalculatedItemsAtOneSecond) {
  const int items = env_int("VA_BENCH_ITEMS", 10000);
  const int seconds = env_int("VA_BENCH_SECONDS", 60);
  const int max_cpu = env_int("VA_BENCH_MAX_CPU", 0);
  const auto dir = std::filesystem::temp_directory_path() / ("va-agent-cpu-" + std::to_string(::getpid()) +
                                                             "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir / "xdg" / "varagent");

  Child relay({binary("tools/varrelay/varrelay"), "--port", "0"}, dir / "relay.out",
              {.err = dir / "relay.err"});
  ASSERT_TRUE(relay.started());
  auto url = relay.first_line(10s);
  ASSERT_TRUE(url) << relay.err();

  testserver::Options options{.relay_url = *url};
  for (int i = 0; i < items; ++i) {
    options.on_session.push_back(
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(i),
             SourceType::Calculated,
             Object::from_pairs({{Text("expr"), Value::from_string(std::to_string(i) + " + 1")}}),
             {},
             1}});
  }
  auto server = testserver::TestServer::start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  std::atomic<uint64_t> events{0};
  (*server)->on_receive([&events](const testserver::Received& r) {
    if (!r.packet) return;
    if (std::holds_alternative<msg::Event>(r.packet->payload)) {
      events.fetch_add(1, std::memory_order_relaxed);
    } else if (auto* batch = std::get_if<msg::Events>(&r.packet->payload)) {
      events.fetch_add(batch->events.size(), std::memory_order_relaxed);
    }
  });
  std::ofstream(dir / "xdg" / "varagent" / "agent.cfg")
      << "uuid = \"6f1c2a9e-0000-4000-8000-000000000043\"\n"
      << "server_node_id = \"" << (*server)->node_id().to_hex() << "\"\n";

  Child agent({binary("agent/src/main/varagent"), "run"}, dir / "agent.out",
              {.env = {{"XDG_CONFIG_HOME", (dir / "xdg").string()}, {"VARAGENT_RELAY_URL", *url}},
               .err = dir / "agent.err"});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE((*server)->wait_for_sessions(1, 30s)) << agent.err();

  // Warm-up: every item scheduled and running at its pace.
  std::this_thread::sleep_for(10s);
  const long long ticks_before = cpu_ticks(agent.pid());
  const uint64_t events_before = events.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticks_after = cpu_ticks(agent.pid());
  const uint64_t events_after = events.load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string threads = status_field(agent.pid(), "Threads");
  const std::string rss = status_field(agent.pid(), "VmRSS");

  agent.signal(SIGTERM);
  const auto stopped = agent.wait(15s);
  (*server)->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0) << agent.err();
  EXPECT_EQ(crash_line(agent.out() + agent.err()), "");

  ASSERT_GE(ticks_before, 0);
  const double cpu_seconds =
      static_cast<double>(ticks_after - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double percent = 100.0 * cpu_seconds / elapsed;
  const double rate = static_cast<double>(events_after - events_before) / elapsed;
  const double warm_up_seconds =
      static_cast<double>(ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf(
      "agent cpu: %.1f%% of one core over %.0f s (%.2f s of CPU), %d items at 1 s, %.0f events/s received, "
      "%s threads, resident %s; start and warm-up took %.2f s of CPU\n",
      percent, elapsed, cpu_seconds, items, rate, threads.c_str(), rss.c_str(), warm_up_seconds);
  EXPECT_GT(rate, 0.0) << "no events arrived";
  if (max_cpu > 0) {
    EXPECT_LE(percent, max_cpu);
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace va
