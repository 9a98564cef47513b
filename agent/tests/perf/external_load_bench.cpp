// The real agent with many External items starting a program every second:
// VA_BENCH_ITEMS (300) items of /bin/true at a 1 s interval beside a script
// item, for VA_BENCH_SECONDS (30) after a warm-up. Every run must give its
// value (no time-outs), the script item must keep its cadence, and SIGTERM
// must end the agent without the stop's bound. The agent's time waiting for
// a CPU is printed too: on a machine whose cores are all busy it, not the
// agent, sets the pace. Prints the values and errors
// received, the agent's CPU time over the span as a share of one core, its
// descriptors and threads at most, the script item's longest gap, the stop's
// time and the agent's peak memory (/usr/bin/time -v). VA_BINARY_DIR names
// the build whose agent runs, so an older build can be measured alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::read_file;
namespace msg = wire::msg;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// User plus system time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time the process's threads spent waiting for a CPU, in seconds
// (schedstat: run time, wait time, slices, per thread).
double run_queue_wait_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::istringstream in(read_file(it->path() / "schedstat"));
    unsigned long long run = 0, wait = 0;
    if (in >> run >> wait) total += static_cast<double>(wait) / 1e9;
  }
  return total;
}

long count_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

constexpr int64_t kGroup = 81;
constexpr int64_t kScript = 8100;

TEST(ExternalLoad, ManyProgramStartsEverySecond) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  const int items = env_int("VA_BENCH_ITEMS", 300);
  const int seconds = env_int("VA_BENCH_SECONDS", 30);
  std::vector<wire::Packet> on_session{
      {std::nullopt,
       msg::AddConfig{kGroup, Object::from_pairs({{Text("external.timeout"), Value::from_i64(5)}})}},
      {std::nullopt, msg::ScheduleItem{ItemId::item(kScript),
                                       SourceType::Lua,
                                       Object::from_pairs({{Text("script"), Value::from_string("return 1")}}),
                                       {kGroup},
                                       1}}};
  for (int i = 0; i < items; ++i) {
    on_session.push_back(
        {std::nullopt, msg::ScheduleItem{ItemId::item(i + 1),
                                         SourceType::External,
                                         Object::from_pairs({{Text("cmd"), Value::from_string("/bin/true")}}),
                                         {kGroup},
                                         1}});
  }
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000081", std::move(on_session));
  ASSERT_TRUE(run) << run.error();
  auto& agent = **run;
  auto& server = agent.server();
  ASSERT_TRUE(server.wait_for_sessions(1, 30s)) << agent.output();

  // What arrived, counted as it arrives: values and errors of the External
  // items, and the time of each value of the script item.
  struct Tally {
    std::mutex mutex;
    std::size_t values = 0;
    std::size_t errors = 0;
    std::map<std::string, std::size_t> error_texts;
    std::vector<std::chrono::system_clock::time_point> script_times;
  } tally;
  const auto count_event = [&](const Event& event) {
    std::lock_guard lock(tally.mutex);
    if (const auto* value = event.get_if<ValueEvent>()) {
      if (value->origin_id == ItemId::item(kScript)) {
        tally.script_times.push_back(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            value->timestamp.to_time_point()));
      } else {
        ++tally.values;
      }
    } else if (const auto* error = event.get_if<ErrorEvent>()) {
      ++tally.errors;
      ++tally.error_texts[std::string(error->message.view())];
    }
  };
  server.on_receive([&](const testserver::Received& r) {
    if (!r.packet) return;
    if (const auto* one = std::get_if<msg::Event>(&r.packet->payload)) {
      count_event(one->event);
    } else if (const auto* batch = std::get_if<msg::Events>(&r.packet->payload)) {
      for (const auto& event : batch->events) count_event(event);
    }
  });

  const pid_t pid = agent.agent_pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(10s);  // warm-up: every item at its pace
  const auto snapshot = [&] {
    std::lock_guard lock(tally.mutex);
    return std::pair{tally.values, tally.errors};
  };
  const auto [values_before, errors_before] = snapshot();
  const double cpu_before = cpu_seconds(pid);
  const double waited_before = run_queue_wait_seconds(pid);
  const auto from = std::chrono::steady_clock::now();
  const auto wall_from = std::chrono::system_clock::now();
  long most_descriptors = 0;
  long most_threads = 0;
  while (std::chrono::steady_clock::now() - from < std::chrono::seconds(seconds)) {
    most_descriptors = std::max(most_descriptors, count_entries("/proc/" + std::to_string(pid) + "/fd"));
    most_threads = std::max(most_threads, count_entries("/proc/" + std::to_string(pid) + "/task"));
    std::this_thread::sleep_for(200ms);
  }
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const double cpu = cpu_seconds(pid) - cpu_before;
  const double waited = run_queue_wait_seconds(pid) - waited_before;
  const auto [values_after, errors_after] = snapshot();
  const auto wall_to = std::chrono::system_clock::now();

  const auto took = agent.terminate_within(20000ms);
  const auto peak = agent.stop_and_read_peak_kb();
  const std::string log = agent.logs();

  std::chrono::system_clock::duration gap{};
  std::size_t script_values = 0;
  std::string texts;
  {
    std::lock_guard lock(tally.mutex);
    auto times = tally.script_times;
    std::sort(times.begin(), times.end());
    std::vector<std::chrono::system_clock::time_point> in_span{wall_from};
    for (const auto t : times) {
      if (t >= wall_from && t <= wall_to) in_span.push_back(t);
    }
    script_values = in_span.size() - 1;
    in_span.push_back(wall_to);
    for (std::size_t i = 1; i < in_span.size(); ++i) gap = std::max(gap, in_span[i] - in_span[i - 1]);
    for (const auto& [text, n] : tally.error_texts) texts += "  " + std::to_string(n) + "x " + text + "\n";
  }
  const std::size_t values = values_after - values_before;
  const std::size_t errors = errors_after - errors_before;
  // The scheduler runs an item again at the first tick after its interval
  // from the last run's end: as often as the script item runs, each.
  const double expected = static_cast<double>(items) * static_cast<double>(script_values);
  std::printf(
      "[ external load ] %d External items of /bin/true at 1 s over %.1f s: %zu values (%.0f%% of %.0f, the "
      "script item's runs times the items), %zu errors; agent CPU %.0f%% of a core (and %.0f%% waiting for "
      "one); descriptors at most %ld, threads at most %ld; script item %zu values, longest gap %.2f s; "
      "SIGTERM "
      "to exit %s ms%s; peak %s kB; load average %s\n%s",
      items, span, values, 100.0 * static_cast<double>(values) / expected, expected, errors,
      100.0 * cpu / span, 100.0 * waited / span, most_descriptors, most_threads, script_values,
      std::chrono::duration<double>(gap).count(),
      took ? std::to_string(took->count()).c_str() : "(not within 20 s)",
      count_of(log, "The stop did not end within") ? ", cut by its bound" : "",
      peak ? std::to_string(*peak).c_str() : "?", read_file("/proc/loadavg").substr(0, 14).c_str(),
      texts.c_str());

  // Every run gives its value; how many runs there are depends on how long
  // the machine takes to run the programs (a run that ends later is due
  // later), so their count is only printed.
  EXPECT_EQ(errors, 0u) << texts;
  EXPECT_GT(values, 0u);
  // Its cadence is a run every other tick or so (see above); a gap of
  // several ticks is the agent holding it.
  EXPECT_LT(gap, 4500ms) << "the script item keeps its cadence";
  ASSERT_TRUE(took) << "SIGTERM did not end the agent";
  EXPECT_EQ(count_of(log, "The stop did not end within"), 0u)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(agent.exit_status(), 0);
  EXPECT_EQ(test::crash_line(log + agent.output()), "");
}

}  // namespace
}  // namespace va
