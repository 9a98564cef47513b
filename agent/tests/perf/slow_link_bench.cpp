// The real agent program on a slow link, measured as a user would see it:
// the agent reaches a real relay through the throttling proxy at 150 kB/s,
// the test server registers with the relay directly, and the agent runs
// under /usr/bin/time -v. Two runs, each minutes long (label bench):
// - an outage of 35 s while items make about 20 MiB of values: once the
//   link is back, one new session resends the cache whole, and no event
//   arrives twice;
// - a link that stalls for 60 s: the session ends within the idle limit,
//   and the agent is back soon after the link.
// Each prints its figures on "[ slow ]" lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"
#include "tools/throttle_proxy/throttle_proxy.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace msg = wire::msg;

// Bytes a second given to the proxy as its rate; the outage run also prints it as the rate of the
// resend.
constexpr std::uint64_t kRate = 150'000;
// Group that carries the lua.timeout config, and that every scheduled item joins.
constexpr int64_t kGroup = 8;
// Lua items 101 to 106; the tests wait for 2 * kItems values, about two from each item, before
// they change the link.
constexpr int kItems = 6;

// Paths of the built programs, under VA_BINARY_DIR or, when it is unset, relative to the working
// directory.
std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Relay, test server, proxy and the agent under /usr/bin/time.
class SlowLinkRun {
 public:
  // The order is forced by what each part needs: the relay prints its URL first, the test server
  // registers with that URL, the proxy needs the relay's port, and the agent needs the proxy's
  // port and the server's node id. Failures throw, since a constructor cannot use gtest's ASSERT
  // macros.
  explicit SlowLinkRun(const std::string& script) {
    std::filesystem::create_directories(dir_.path() / "xdg" / "varagent");
    relay_.emplace(std::vector<std::string>{binary("tools/varrelay/varrelay"), "--port", "0"},
                   dir_.path() / "relay.out", test::Child::Options{.err = dir_.path() / "relay.err"});
    // The relay's first output line is its URL; without it within 10 s nothing else can be wired.
    auto url = relay_->first_line(10s);
    if (!url) throw std::runtime_error("no relay URL");
    const auto relay_port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));

    // Sent at the start of each session: a lua.timeout of 10 for kGroup, then one Lua item per
    // index, all running the same script in that group.
    std::vector<wire::Packet> on_session{
        {std::nullopt,
         msg::AddConfig{kGroup, Object::from_pairs({{Text("lua.timeout"), Value::from_i64(10)}})}}};
    for (int i = 1; i <= kItems; ++i) {
      on_session.push_back(
          {std::nullopt, msg::ScheduleItem{ItemId::item(100 + i),
                                           SourceType::Lua,
                                           Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                           {kGroup},
                                           1}});
    }
    testserver::Options options{.relay_url = *url};
    options.on_session = std::move(on_session);
    auto server = testserver::TestServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);

    throttle::ProxyOptions proxy_options;
    proxy_options.target = {asio::ip::make_address("127.0.0.1"), relay_port};
    proxy_options.rate = kRate;
    // The proxy lives on proxy_io_, which proxy_thread_ runs until the destructor stops it.
    proxy_ = *throttle::ThrottleProxy::start(proxy_io_, proxy_options);
    proxy_thread_ = std::thread([this] { proxy_io_.run(); });

    // The agent reads this from XDG_CONFIG_HOME/varagent; the node id ties it to this test server.
    std::ofstream(dir_.path() / "xdg" / "varagent" / "agent.cfg")
        << "uuid = \"6f1c2a9e-0000-4000-8000-000000000150\"\n"
        << "server_node_id = \"" << server_->node_id().to_hex() << "\"\n";
    // The agent is given the proxy's address as its relay, so all its traffic passes the throttle
    // and the link modes.
    const std::string agent_url = fmt::format("http://127.0.0.1:{}", proxy_->local_endpoint().port());
    // The child is /usr/bin/time, not the agent, which is why stop_agent looks up the agent among
    // its children; the report lands in time.txt once the agent exits.
    agent_.emplace(std::vector<std::string>{"/usr/bin/time", "-v", "-o", (dir_.path() / "time.txt").string(),
                                            binary("agent/src/main/varagent"), "run"},
                   dir_.path() / "agent.out",
                   test::Child::Options{.env = {{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                                                {"VARAGENT_RELAY_URL", agent_url}},
                                        .err = dir_.path() / "agent.err"});
  }

  // The agent goes first so that /usr/bin/time writes its report and no traffic is in flight.
  // proxy_io_ is stopped before the join so that run() returns.
  ~SlowLinkRun() {
    stop_agent();
    server_->stop();
    proxy_->stop();
    proxy_io_.stop();
    proxy_thread_.join();
  }

  testserver::TestServer& server() { return *server_; }
  throttle::ThrottleProxy& proxy() { return *proxy_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path cache_file() const {
    return dir_.path() / "xdg" / "varagent" / "cache" / "events.cache";
  }
  // Its standard error and output, then its log files.
  std::string output() const {
    // Standard error first, then standard output, then each log file in the order test::file_names
    // gives.
    std::string out = agent_->err() + test::read_file(dir_.path() / "agent.out");
    const auto logs = dir_.path() / "xdg" / "varagent" / "logs";
    for (const auto& name : test::file_names(logs)) out += test::read_file(logs / name);
    return out;
  }

  // Counts overlapping matches, since each search resumes one past the last match. It re-reads all
  // output on each call, so polling it costs a full read every time.
  std::size_t count_in_output(const std::string& text) const {
    const std::string out = output();
    std::size_t n = 0;
    for (auto pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++n;
    return n;
  }

  // Ends the agent; its peak resident set in kB (or -1).
  long long stop_agent() {
    // Idempotent: the destructor calls it again, and a second call only returns the peak read the
    // first time.
    if (agent_stopped_) return peak_kb_;
    agent_stopped_ = true;
    // /proc/<pid>/task/<pid>/children lists the children of /usr/bin/time; the first one read is
    // the agent. SIGTERM goes to the agent so that time stays alive to write its report. If no pid
    // is read, agent stays -1, nothing is signalled and the wait runs out its 30 s.
    std::istringstream children(test::read_file("/proc/" + std::to_string(agent_->pid()) + "/task/" +
                                                std::to_string(agent_->pid()) + "/children"));
    pid_t agent = -1;
    children >> agent;
    if (agent > 0) ::kill(agent, SIGTERM);
    agent_->wait(30s);
    const std::string text = test::read_file(dir_.path() / "time.txt");
    // 36 is the length of the label "Maximum resident set size (kbytes): ". If the label is
    // absent, peak_kb_ keeps -1.
    const auto at = text.find("Maximum resident set size (kbytes): ");
    if (at != std::string::npos) peak_kb_ = std::stoll(text.substr(at + 36));
    return peak_kb_;
  }

  // Item events as (item, time) pairs: each run once.
  struct Tally {
    // Value events received, over all sessions.
    std::size_t events = 0;
    // Values whose (item id, timestamp) pair was already seen: an event sent twice.
    std::size_t twice = 0;
    // Sum of the received frames' sizes for those values.
    std::uint64_t bytes = 0;
  };
  Tally tally() const {
    Tally out;
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const auto& r : server_->received()) {
      if (!r.packet) continue;
      const auto* event = std::get_if<msg::Event>(&r.packet->payload);
      const auto* value = event ? event->event.get_if<ValueEvent>() : nullptr;
      if (!value) continue;
      ++out.events;
      out.bytes += r.frame.size();
      // Timestamps are compared in microseconds, so two values of one item within the same
      // microsecond count as a repeat.
      const auto at = value->timestamp.to_time_point().time_since_epoch();
      if (!seen.insert(
                   {value->origin_id.id, std::chrono::duration_cast<std::chrono::microseconds>(at).count()})
               .second) {
        ++out.twice;
      }
    }
    return out;
  }

 private:
  test::TempDir dir_;
  std::optional<test::Child> relay_;
  std::unique_ptr<testserver::TestServer> server_;
  asio::io_context proxy_io_;
  std::shared_ptr<throttle::ThrottleProxy> proxy_;
  std::thread proxy_thread_;
  std::optional<test::Child> agent_;
  bool agent_stopped_ = false;
  long long peak_kb_ = -1;
};

// Polls every 100 ms. The condition is checked before the deadline, so one already true returns
// true at once; it returns false only after limit has passed with the condition still false.
bool wait_for(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(SlowLink, AfterAnOutageOneSessionResendsTheCacheWhole) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir flags;
  // While this file exists, the script returns its large value; removing it before the link comes
  // back keeps new large values out of the resend being timed.
  const auto flag = flags.path() / "large";
  // Values of 160,000 bytes from each item while the flag exists: about
  // 1 MB a second, of which about 20 MiB of cache file (base64) in 35 s: events
  // wait in memory while a connection is tried, and reach the cache after.
  SlowLinkRun run("local f = io.open('" + flag.string() +
                  "') if f then f:close() return string.rep('v', 160000) end return 'small'");
  // The first session and two values per item prove the link works before it is cut.
  ASSERT_TRUE(run.server().wait_for_sessions(1, 60s)) << run.output();
  ASSERT_TRUE(wait_for([&] { return run.tally().events >= 2 * kItems; }, 60s)) << run.output();

  // The flag comes first so the whole 35 s of the outage produces large values.
  std::ofstream(flag) << "1";
  run.proxy().set_mode(throttle::LinkMode::Down);
  std::this_thread::sleep_for(35s);
  std::filesystem::remove(flag);
  std::error_code ec;
  // file_size takes an error_code so a missing cache file does not throw; the printed figure shows
  // 0 when ec is set.
  const auto cached = std::filesystem::file_size(run.cache_file(), ec);
  // Events from before the link returned, printed beside the final count.
  const auto before = run.tally();
  run.proxy().set_mode(throttle::LinkMode::Flow);
  // The resend's duration is measured from here until the new session's announce, or the 600 s
  // limit.
  const auto back = Clock::now();

  // The resend ends with the announce of the new session.
  const bool resent = run.server().wait_until(
      [](const std::vector<testserver::Received>& received) {
        for (const auto& r : received) {
          // The first session is session 1, so an announce in session 2 or later marks the end of
          // the resend.
          if (r.session >= 2 && r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload)) {
            return true;
          }
        }
        return false;
      },
      600s);
  const auto took = Clock::now() - back;
  // Ten more seconds let live events follow the resend, so repeats among them show in after.twice.
  std::this_thread::sleep_for(10s);  // live events after it
  const auto after = run.tally();
  const std::size_t sessions = run.server().sessions();
  const std::size_t timed_out = run.count_in_output("timed out");
  const long long peak = run.stop_agent();
  std::printf(
      "[ slow ] outage 35 s: cache %llu bytes; resend at %llu B/s took %.1f s; sessions after the outage "
      "%zu; "
      "events %zu (before the link came back %zu), twice %zu; 'timed out' in the agent's output %zu; "
      "agent peak %lld kB\n",
      static_cast<unsigned long long>(ec ? 0 : cached), static_cast<unsigned long long>(kRate), seconds(took),
      sessions - 1, after.events, before.events, after.twice, timed_out, peak);
  EXPECT_TRUE(resent) << run.output();
  // 15u << 20 is 15,728,640 bytes (15 MiB), below the roughly 20 MiB the outage should build up.
  EXPECT_GT(cached, 15u << 20);
  // sessions counts all of them: the first plus exactly one after the outage.
  EXPECT_EQ(sessions, 2u) << "exactly one new session";
  EXPECT_EQ(after.twice, 0u) << "no event twice";
  EXPECT_EQ(timed_out, 0u);
  // Once resent, the cache file is left empty.
  EXPECT_EQ(std::filesystem::file_size(run.cache_file(), ec), 0u);
}

TEST(SlowLink, AStalledLinkEndsTheSessionAndTheAgentComesBackWithTheLink) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  SlowLinkRun run("return 'small'");
  ASSERT_TRUE(run.server().wait_for_sessions(1, 60s)) << run.output();
  ASSERT_TRUE(wait_for([&] { return run.tally().events >= 2 * kItems; }, 60s)) << run.output();

  // From here the link stalls; the timer for the session's end starts with it.
  run.proxy().set_mode(throttle::LinkMode::Stall);
  const auto stalled = Clock::now();
  // The agent's end of the session shows as a "Client error: " line in its output.
  const bool ended = wait_for([&] { return run.count_in_output("Client error: ") >= 1; }, 60s);
  const auto ended_after = Clock::now() - stalled;
  // sleep_until, not sleep_for, so the stall lasts 60 s whatever the wait for the error took.
  std::this_thread::sleep_until(stalled + 60s);
  // No new session may open while the link is stalled, so this must still be 1.
  const std::size_t during = run.server().sessions();
  run.proxy().set_mode(throttle::LinkMode::Flow);
  const auto back = Clock::now();
  const bool reconnected = run.server().wait_for_sessions(2, 120s);
  const auto back_after = Clock::now() - back;
  const auto events_then = run.tally().events;
  // More than kItems new values, about one per item, show that the items' events flow again and
  // not only that a session opened.
  const bool flowing = wait_for([&] { return run.tally().events > events_then + kItems; }, 60s);
  const long long peak = run.stop_agent();
  std::printf(
      "[ slow ] stall 60 s: session ended %.1f s after the stall (%s); new session %.1f s after the link "
      "came back; events flow again: %s; agent peak %lld kB\n",
      seconds(ended_after), ended ? "ended" : "still open", seconds(back_after), flowing ? "yes" : "no",
      peak);
  EXPECT_TRUE(ended) << run.output();
  EXPECT_LT(ended_after, 35s) << "within the idle limit of 30 s and a margin";
  EXPECT_EQ(during, 1u);
  EXPECT_TRUE(reconnected) << run.output();
  EXPECT_LT(back_after, 60s);
  EXPECT_TRUE(flowing);
}

}  // namespace
}  // namespace va
