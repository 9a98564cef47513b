// The real agent, relay and test server with the throttling proxy, a process
// of its own, between the agent and the relay, measured as a user would see
// it (label bench: minutes each, not in the default run). Each prints its
// figures on a "[ hung link ]" line.
// - The proxy stopped with SIGSTOP for 120 s (its system still takes bytes)
//   while a 1 s counter item and a script item emitting small events run:
//   the agent finds the hung peer within its idle limit, and once the proxy
//   runs again no counter value is missing and every event the script saw
//   accepted has arrived.
// - A link of 3 kB/s for 190 s carrying values of 1 MiB (Http) and 256 KiB
//   (script): one session throughout, no event twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "agent/tests/perf/timed_agent.hpp"
#include "core/src/log/log.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::count_of;
namespace msg = wire::msg;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The lines of `text` without those containing `noise`, the last `keep` of
// them: the agent logs one line for each event it caches, and a long stop
// buries in them the few lines that tell what the connect loop did.
std::string last_lines_without(const std::string& text, const std::string& noise, std::size_t keep) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line(text.data() + pos, end - pos);
    if (line.find(noise) == std::string_view::npos) lines.push_back(line);
    pos = end + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); ++i) {
    out.append(lines[i]).push_back('\n');
  }
  return out;
}

wire::Packet schedule(int64_t item, SourceType kind, Object args, uint32_t interval) {
  return {std::nullopt, msg::ScheduleItem{ItemId::item(item), kind, std::move(args), {}, interval}};
}

Object script(const std::string& text) {
  return Object::from_pairs({{Text("script"), Value::from_string(text)}});
}

const Event* event_of(const testserver::Received& r, int64_t item) {
  if (!r.packet) return nullptr;
  const auto* e = std::get_if<msg::Event>(&r.packet->payload);
  return e && e->event.origin_id() == ItemId::item(item) ? &e->event : nullptr;
}

constexpr int64_t kCounter = 201;
constexpr int64_t kEmitter = 202;

TEST(HungLink, AProxyStoppedFor120SecondsLosesNoEvent) {
  // The test server runs in this process: its transport's warnings (its
  // registration with the relay, incoming connections that failed) are kept
  // to tell, should the agent not come back, which side did not.
  log::ScopedCapture server_log(log::Level::Warn);
  // The counter counts its runs; the emitter's run r tries five small
  // update_source_args events, keys "r-1" to "r-5", and returns "r:accepted".
  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000201",
      {schedule(kCounter, SourceType::Lua,
                script("local n = (store.get_global('counter') or 0) + 1 store.put_global('counter', n) "
                       "return n"),
                1),
       schedule(kEmitter, SourceType::Lua,
                script("local r = (store.get_global('runs') or 0) + 1 store.put_global('runs', r) "
                       "local n = 0 for i = 1, 5 do "
                       "if pcall(update_source_args, {r .. '-' .. i}, 'small') then n = n + 1 end end "
                       "return r .. ':' .. n"),
                1)},
      test::TimedAgentOptions{.link_rate = 0});
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();
  auto counters = [&] {
    std::size_t n = 0;
    for (const auto& r : server.received()) n += event_of(r, kCounter) != nullptr;
    return n;
  };
  ASSERT_TRUE(server.wait_for_sessions(1, 60s)) << (*run)->output();
  ASSERT_TRUE(wait_for([&] { return counters() >= 5; }, 60s)) << (*run)->output();

  // VA_HUNG_STOP_SECONDS shortens the stop for a quick look.
  const char* stop_env = std::getenv("VA_HUNG_STOP_SECONDS");
  const auto stop_for = std::chrono::seconds(stop_env ? std::atoi(stop_env) : 120);
  (*run)->proxy().signal(SIGSTOP);
  const auto stopped = Clock::now();
  const bool found = wait_for([&] { return count_of((*run)->logs(), "Client error: ") >= 1; }, 110s);
  const auto found_after = Clock::now() - stopped;
  std::this_thread::sleep_until(stopped + stop_for);
  const std::size_t during = server.sessions();
  (*run)->proxy().signal(SIGCONT);
  const auto resumed = Clock::now();
  const bool back = server.wait_for_sessions(during + 1, 120s);
  const auto back_after = Clock::now() - resumed;
  std::string not_back;
  if (!back) {
    not_back = (*run)->processes() + "\nthe agent's standard streams:\n" + (*run)->output() +
               "\nthe agent's log ends (without its cached-event lines):\n" +
               last_lines_without((*run)->logs(), "INFO agent::client: Cached ", 60) +
               "\nthe server's transport warnings:\n";
    for (const auto& entry : server_log.sink().entries())
      not_back += entry.target + ": " + entry.message + "\n";
    not_back += "the server's sessions ended:";
    for (const auto& end : server.session_ends()) not_back += " [" + end + "]";
  }
  std::this_thread::sleep_for(20s);  // live events after the resend

  // Counter values: each run once, none missing up to the last delivered.
  std::map<int64_t, std::size_t> counted;
  // The emitter: keys delivered, and what each run said it had accepted.
  std::map<std::string, std::size_t> keys;
  std::map<int64_t, int64_t> accepted;
  std::size_t other = 0;
  for (const auto& r : server.received()) {
    if (const Event* e = event_of(r, kCounter)) {
      const auto* v = e->get_if<ValueEvent>();
      if (v && v->value.as_i64()) {
        ++counted[*v->value.as_i64()];
      } else {
        ++other;
      }
    } else if (const Event* e = event_of(r, kEmitter)) {
      if (const auto* args = e->get_if<SetSourceArgsEvent>()) {
        if (args->key_path.size() == 1) ++keys[args->key_path[0]];
      } else if (const auto* v = e->get_if<ValueEvent>()) {
        const std::string text(v->value.as_str().value_or(""));
        accepted[std::stoll(text.substr(0, text.find(':')))] = std::stoll(text.substr(text.find(':') + 1));
      } else {
        ++other;
      }
    }
  }
  std::size_t missing = 0;
  std::size_t twice = 0;
  const int64_t last = counted.empty() ? 0 : counted.rbegin()->first;
  for (int64_t n = 1; n <= last; ++n) {
    if (!counted.contains(n)) ++missing;
  }
  for (const auto& [n, times] : counted) twice += times - 1;
  std::size_t accepted_total = 0;
  std::size_t accepted_missing = 0;
  for (const auto& [r, n] : accepted) {
    accepted_total += n;
    for (int64_t i = 1; i <= n; ++i) accepted_missing += !keys.contains(fmt::format("{}-{}", r, i));
  }
  std::size_t keys_twice = 0;
  for (const auto& [key, times] : keys) keys_twice += times - 1;
  const std::string logs = (*run)->logs();
  const std::size_t sessions = server.sessions();
  const auto peak = (*run)->stop_and_read_peak_kb();
  std::printf(
      "[ hung link ] proxy stopped %lld s: found after %.1f s (%s); sessions during the stop %zu; new "
      "session "
      "%.1f s after it resumed; sessions %zu; counter values 1..%lld: %zu missing, %zu twice; script: %zu "
      "runs, %zu events accepted, "
      "%zu of them missing, %zu twice; other events %zu; 'events the server has not acknowledged' records "
      "%zu; agent peak %lld kB\n",
      static_cast<long long>(stop_for.count()), seconds(found_after), found ? "found" : "not found", during,
      seconds(back_after), sessions, static_cast<long long>(last), missing, twice, accepted.size(),
      accepted_total, accepted_missing, keys_twice, other,
      count_of(logs, "events the server has not acknowledged"), peak.value_or(-1));
  EXPECT_TRUE(found) << (*run)->output();
  EXPECT_LT(found_after, 35s) << "within the idle limit of 30 s and a margin";
  EXPECT_EQ(during, 1u) << "no session while the proxy is stopped";
  EXPECT_TRUE(back) << not_back;
  EXPECT_GT(last, stop_for.count() / 2)
      << "the counter ran through the stop (a 1 s item runs every 1 or 2 s)";
  EXPECT_EQ(missing, 0u) << "no counter value missing";
  EXPECT_GT(accepted_total, 0u);
  EXPECT_EQ(accepted_missing, 0u) << "every accepted script event arrived";
}

TEST(HungLink, AThreeKilobytePerSecondLinkKeepsOneSessionWithLargeValues) {
  test::TempDir dir;
  test::Child http({"python3", source_dir() + "/net/tests/http/http_server.py"}, dir.path() / "http.out");
  auto port = http.first_line(10s);
  ASSERT_TRUE(port) << http.err();
  const std::string url = "http://127.0.0.1:" + *port + "/big?n=" + std::to_string(1 << 20);
  constexpr int64_t kHttp = 301;
  constexpr int64_t kScript = 302;
  constexpr int64_t kSmall = 303;
  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000301",
      {schedule(kHttp, SourceType::Http,
                Object::from_pairs(
                    {{Text("url"), Value::from_string(url)}, {Text("method"), Value::from_string("Get")}}),
                5),
       schedule(kScript, SourceType::Lua, script("return string.rep('v', 262144)"), 5),
       schedule(
           kSmall, SourceType::Lua,
           script("local n = (store.get_global('small') or 0) + 1 store.put_global('small', n) return n"),
           1)},
      test::TimedAgentOptions{.link_rate = 3'000});
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();
  ASSERT_TRUE(server.wait_for_sessions(1, 60s)) << (*run)->output();
  const auto started = Clock::now();
  std::this_thread::sleep_for(190s);

  std::map<int64_t, std::size_t> values;
  std::set<std::pair<int64_t, DateTime>> seen;
  std::size_t events = 0;
  std::size_t twice = 0;
  std::uint64_t bytes = 0;
  for (const auto& r : server.received()) {
    if (!r.packet) continue;
    bytes += r.frame.size() + 4;
    const auto* e = std::get_if<msg::Event>(&r.packet->payload);
    const auto* v = e ? e->event.get_if<ValueEvent>() : nullptr;
    if (!v) continue;
    ++events;
    ++values[v->origin_id.id];
    twice += !seen.emplace(v->origin_id.id, v->timestamp).second;
  }
  const std::size_t sessions = server.sessions();
  const auto ends = server.session_ends();
  const std::string logs = (*run)->logs();
  const auto peak = (*run)->stop_and_read_peak_kb();
  std::printf(
      "[ hung link ] 3 kB/s for %.0f s, 1 MiB Http and 256 KiB script values every 5 s, a counter every "
      "second: sessions %zu; values delivered %zu (Http %zu, script %zu, counter %zu), %zu twice; %llu bytes "
      "of whole frames arrived (%.0f B/s); 'timed out' in the agent's log %zu; agent peak %lld kB\n",
      seconds(Clock::now() - started), sessions, events, values[kHttp], values[kScript], values[kSmall],
      twice, static_cast<unsigned long long>(bytes),
      static_cast<double>(bytes) / seconds(Clock::now() - started), count_of(logs, "timed out"),
      peak.value_or(-1));
  EXPECT_EQ(sessions, 1u) << "one session: " << (ends.empty() ? "" : ends.front());
  EXPECT_EQ(count_of(logs, "Client error: "), 0u);
  EXPECT_EQ(twice, 0u) << "no event twice";
  // A 1 MiB value takes some 6 minutes at this rate: what arrives whole in
  // 190 s is the first values of the smaller items.
  EXPECT_GE(events, 1u) << "the link carried whole values";
}

}  // namespace
}  // namespace va
