// The real agent, relay and test server with the throttling proxy (a process
// of its own) between the agent and the relay, stopped with SIGTERM while
// events wait to be sent, then started again on the same data folder: every
// counter value, accepted script emit and traced print the first run made
// arrives (at least once). Two moments: the proxy stopped with SIGSTOP (the
// session's writes back up), and a connection attempt the relay never
// greets (the proxy stopped before it). Each prints a "[ stop restart ]"
// line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Child;
namespace msg = wire::msg;

// The counter item, outside any group.
constexpr int64_t kCounter = 401;
// The emitting script; it alone is in kGroup, so only its prints are traced.
constexpr int64_t kEmitter = 402;
constexpr int64_t kGroup = 40;

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

// Polls every 50 ms; returns true at once if done already holds, and false only after limit has
// passed.
bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Overlapping matches count, since each search resumes one past the last match.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

Object object(std::vector<std::pair<std::string, Value>> pairs) {
  std::vector<std::pair<Text, Value>> out;
  for (auto& [k, v] : pairs) out.emplace_back(Text(k), std::move(v));
  return Object::from_pairs(std::move(out));
}

enum class Moment { ProxyStopped, NeverGreeted };

class StopRestart : public ::testing::Test {
 protected:
  // Relay first for its URL, then the test server on that relay, then the proxy aimed at the
  // relay's port, then the agent's config with the server's node id.
  void SetUp() override {
    relay_.emplace(std::vector<std::string>{binary("tools/varrelay/varrelay"), "--port", "0"},
                   dir_.path() / "relay.out", Child::Options{.err = dir_.path() / "relay.err"});
    ASSERT_TRUE(relay_->started());
    auto url = relay_->first_line(10s);
    ASSERT_TRUE(url) << relay_->err();
    // A 1 s counter, and a script whose run r emits four 256 KiB source
    // arguments (keys "r-1" to "r-4"), prints "print-r" (traced) and
    // returns "r:accepted".
    testserver::Options options{.relay_url = *url};
    // The counter returns one more than its stored global, so its values run 1, 2, 3 and a gap is
    // a lost value. Emitter run r stores r, tries four update_source_args calls of 262144 bytes
    // under pcall, counts the accepted ones as n, prints "print-r" and returns "r:n", e.g. "3:4"
    // for four accepted emits in run 3.
    options.on_session = {
        {std::nullopt, msg::AddConfig{kGroup, object({{"system.enable_trace", Value::from_bool(true)}})}},
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(kCounter),
             SourceType::Lua,
             object({{"script", Value::from_string("local n = (store.get_global('counter') or 0) + 1 "
                                                   "store.put_global('counter', n) return n")}}),
             {},
             1}},
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(kEmitter),
             SourceType::Lua,
             object({{"script", Value::from_string(
                                    "local r = (store.get_global('runs') or 0) + 1 "
                                    "store.put_global('runs', r) local s = ('e'):rep(262144) "
                                    "local n = 0 for i = 1, 4 do "
                                    "if pcall(update_source_args, {r .. '-' .. i}, s) then n = n + 1 end "
                                    "end print('print-' .. r) return r .. ':' .. n")}}),
             {kGroup},
             1}}};
    auto server = testserver::TestServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(*url, port, std::regex(R"(:(\d+)/?$)"))) << *url;
    proxy_.emplace(std::vector<std::string>{binary("tools/throttle_proxy/throttle_proxy"), "--target",
                                            "127.0.0.1:" + port[1].str(), "--rate", "0"},
                   dir_.path() / "proxy.out",
                   // Stopped with SIGSTOP: a group of its own, so that no
                   // orphaned-group SIGCONT ends the stop early.
                   Child::Options{.err = dir_.path() / "proxy.err", .own_process_group = true});
    ASSERT_TRUE(proxy_->started());
    // The proxy's first output line is its host:port, which becomes the agent's relay URL.
    auto at = proxy_->first_line(10s);
    ASSERT_TRUE(at) << proxy_->err();
    agent_url_ = "http://" + *at;
    std::filesystem::create_directories(xdg() / "varagent");
    std::ofstream(xdg() / "varagent" / "agent.cfg")
        << "uuid = \"6f1c2a9e-0000-4000-8000-000000000401\"\n"
        << "server_node_id = \"" << server_->node_id().to_hex() << "\"\n";
  }
  // SIGCONT first, so a proxy left stopped by a failed assertion can carry traffic again before
  // the agent is asked to stop.
  void TearDown() override {
    if (proxy_) proxy_->signal(SIGCONT);
    if (agent_) {
      agent_->signal(SIGTERM);
      agent_->wait(30s);
    }
    if (server_) server_->stop();
  }

  std::filesystem::path xdg() const { return dir_.path() / "xdg"; }
  // Log files are read in sorted name order so that the text, and counts over it, come out the
  // same on each call.
  std::string logs() const {
    std::string out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(xdg() / "varagent" / "logs", ec))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out += test::read_file(f);
    return out;
  }
  // Both runs share xdg(), and so the agent's data folder and cache; number only keeps their
  // stdout and stderr files apart.
  void start_agent(int number) {
    agent_.emplace(
        std::vector<std::string>{binary("agent/src/main/varagent"), "run"},
        dir_.path() / fmt::format("agent-{}.out", number),
        Child::Options{.env = {{"XDG_CONFIG_HOME", xdg().string()}, {"VARAGENT_RELAY_URL", agent_url_}},
                       .err = dir_.path() / fmt::format("agent-{}.err", number)});
    ASSERT_TRUE(agent_->started());
  }
  // Counts every event from the counter item, in all sessions and of any kind.
  std::size_t counters() const {
    std::size_t n = 0;
    for (const auto& r : server_->received()) {
      const auto* e = r.packet ? std::get_if<msg::Event>(&r.packet->payload) : nullptr;
      n += e && e->event.origin_id() == ItemId::item(kCounter);
    }
    return n;
  }

  void run_case(Moment moment);

  test::TempDir dir_;
  std::optional<Child> relay_;
  std::unique_ptr<testserver::TestServer> server_;
  std::optional<Child> proxy_;
  std::string agent_url_;
  std::optional<Child> agent_;
};

void StopRestart::run_case(Moment moment) {
  const char* name = moment == Moment::ProxyStopped ? "proxy stopped" : "attempt never greeted";
  start_agent(1);
  ASSERT_TRUE(server_->wait_for_sessions(1, 60s));
  // Five counter events give the first run a history before the stop moment.
  ASSERT_TRUE(wait_for([&] { return counters() >= 5; }, 60s));
  if (moment == Moment::ProxyStopped) {
    // A stopped proxy reads nothing, so the agent's writes back up during the 15 s.
    proxy_->signal(SIGSTOP);
    std::this_thread::sleep_for(15s);
  } else {
    // The session ends; the proxy stops during the pause before the next
    // attempt, which then waits for a greeting that never comes.
    const std::size_t attempts = count_of(logs(), "Connecting to node");
    ASSERT_TRUE(server_->close_session(0, "test"));
    // The first "Client error: " line marks the session's end, and the pause before the next
    // attempt, in which the proxy is stopped.
    ASSERT_TRUE(wait_for([&] { return count_of(logs(), "Client error: ") >= 1; }, 30s)) << logs();
    proxy_->signal(SIGSTOP);
    ASSERT_TRUE(wait_for([&] { return count_of(logs(), "Connecting to node") > attempts; }, 30s)) << logs();
    // Eight seconds inside the ungreeted attempt; the session count staying at 1 shows no greeting
    // came.
    std::this_thread::sleep_for(8s);
    ASSERT_EQ(server_->sessions(), 1u) << "the attempt is never greeted";
  }
  // The steady clock times the exit; the system clock is compared with event timestamps in
  // before_stop.
  const auto sent = Clock::now();
  const auto sent_at = std::chrono::system_clock::now();
  agent_->signal(SIGTERM);
  const auto status = agent_->wait(30s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  // Taken before the second run starts writing into the same logs folder.
  const std::string first_log = logs();
  const std::size_t sessions_before = server_->sessions();

  // Again on the same data folder, the link running: the cache comes first.
  proxy_->signal(SIGCONT);
  start_agent(2);
  ASSERT_TRUE(server_->wait_for_sessions(sessions_before + 1, 60s));
  // Sessions count from 1, so the restart's session is the one after all sessions seen so far.
  const std::size_t restart = sessions_before + 1;
  // The restart's announce marks the end of its cache resend, so every event the first run cached
  // has arrived by then.
  ASSERT_TRUE(server_->wait_until(
      [&](const std::vector<testserver::Received>& all) {
        for (const auto& r : all) {
          if (r.session == restart && r.packet &&
              std::holds_alternative<msg::AgentAnnounce>(r.packet->payload))
            return true;
        }
        return false;
      },
      120s));

  // What the first run made: its sessions' events, and those the restart
  // resent from the cache before its announce.
  std::map<int64_t, std::size_t> counted;
  std::map<int64_t, int64_t> accepted;  // run: emits accepted
  std::set<std::string> keys;
  std::set<int64_t> printed;
  // The newest value of each item: runs every 1 or 2 s, so a lost tail shows
  // as a gap before the SIGTERM.
  std::map<int64_t, std::chrono::system_clock::time_point> newest;
  bool announced = false;
  for (const auto& r : server_->received()) {
    // Events after the restart's announce, and in later sessions, belong to the second run and are
    // skipped.
    if (!r.packet || r.session > restart) continue;
    if (r.session == restart && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload))
      announced = true;
    if (r.session == restart && announced) continue;
    const auto* e = std::get_if<msg::Event>(&r.packet->payload);
    if (!e) continue;
    const Event& event = e->event;
    if (const auto* v = event.get_if<ValueEvent>()) {
      // An item with no value keeps the default epoch time, which makes its before_stop figure
      // very large.
      auto& at = newest[v->origin_id.id];
      at = std::max(at, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                            v->timestamp.to_time_point()));
    }
    if (event.origin_id() == ItemId::item(kCounter)) {
      // Counts per value, so repeats are allowed; only values missing between 1 and the highest
      // are faults.
      if (const auto* v = event.get_if<ValueEvent>(); v && v->value.as_i64()) ++counted[*v->value.as_i64()];
    } else if (event.origin_id() == ItemId::item(kEmitter)) {
      if (const auto* args = event.get_if<SetSourceArgsEvent>()) {
        if (args->key_path.size() == 1) keys.insert(args->key_path[0]);
      } else if (const auto* log = event.get_if<LogEvent>()) {
        // The run number follows "print-", 6 characters on; stoll reads its digits.
        if (auto at = log->message.find("print-"); at != std::string::npos)
          printed.insert(std::stoll(log->message.substr(at + 6)));
      } else if (const auto* v = event.get_if<ValueEvent>()) {
        const std::string text(v->value.as_str().value_or(""));
        // "r:n" is split at the colon, e.g. "7:4" sets accepted[7] = 4.
        accepted[std::stoll(text.substr(0, text.find(':')))] = std::stoll(text.substr(text.find(':') + 1));
      }
    }
  }
  // The highest value seen bounds the search for gaps; with none seen, no gaps are counted.
  const int64_t last_counter = counted.empty() ? 0 : counted.rbegin()->first;
  const int64_t last_run = accepted.empty() ? 0 : accepted.rbegin()->first;
  std::size_t counters_missing = 0, runs_missing = 0, emits = 0, emits_missing = 0, prints_missing = 0;
  for (int64_t n = 1; n <= last_counter; ++n) counters_missing += !counted.contains(n);
  for (int64_t r = 1; r <= last_run; ++r) {
    runs_missing += !accepted.contains(r);
    prints_missing += !printed.contains(r);
  }
  for (const auto& [r, n] : accepted) {
    emits += n;
    // Each accepted emit i of run r must have arrived as key "r-i", e.g. accepted[7] = 4 needs
    // "7-1" to "7-4".
    for (int64_t i = 1; i <= n; ++i) emits_missing += !keys.contains(fmt::format("{}-{}", r, i));
  }
  std::size_t waiting = 0;
  std::smatch m;
  // The number the first run logged for the events it cached at the stop; it stays 0 if no such
  // line is found.
  if (std::regex_search(first_log, m, std::regex(R"(Caching (\d+) events waiting to be sent)")))
    waiting = std::stoul(m[1]);
  // Seconds from the SIGTERM back to the item's newest value; with runs every 1 or 2 s, more than
  // 3.5 s means the last runs were lost.
  auto before_stop = [&](int64_t item) {
    return std::chrono::duration<double>(sent_at - newest[item]).count();
  };
  std::printf(
      "[ stop restart ] %s: SIGTERM to exit %.0f ms; %zu events waiting at the stop cached; counter values "
      "1..%lld, %zu missing, the last %.1f s before the SIGTERM; script runs 1..%lld, %zu missing, the last "
      "%.1f s before it, %zu emits accepted, %zu missing, %zu prints missing\n",
      name, std::chrono::duration<double, std::milli>(took).count(), waiting,
      static_cast<long long>(last_counter), counters_missing, before_stop(kCounter),
      static_cast<long long>(last_run), runs_missing, before_stop(kEmitter), emits, emits_missing,
      prints_missing);
  EXPECT_LT(before_stop(kCounter), 3.5) << "the counter's last runs before the stop arrive";
  EXPECT_LT(before_stop(kEmitter), 3.5) << "the script's last runs before the stop arrive";
  EXPECT_LT(took, 5s) << "SIGTERM ends the agent within about a second (and a busy machine's margin)";
  EXPECT_GE(waiting, 1u) << "events waited at the stop";
  EXPECT_GE(last_counter, 5) << "the counter ran";
  EXPECT_GT(emits, 0u);
  EXPECT_EQ(counters_missing, 0u);
  EXPECT_EQ(runs_missing, 0u);
  EXPECT_EQ(emits_missing, 0u) << "every accepted emit arrives";
  EXPECT_EQ(prints_missing, 0u) << "every print arrives";
}

TEST_F(StopRestart, SigtermWhileTheProxyIsStoppedLosesNothing) {
  run_case(Moment::ProxyStopped);
}

TEST_F(StopRestart, SigtermDuringAnAttemptNeverGreetedLosesNothing) {
  run_case(Moment::NeverGreeted);
}

}  // namespace
}  // namespace va
