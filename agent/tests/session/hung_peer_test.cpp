// The client connect loop when the process between the agent and its server
// hangs while its system still takes bytes: the throttling proxy, run as a
// process of its own, stopped with SIGSTOP in the middle of a stream of
// events for longer than the idle limit, then let go on. The agent finds the
// hung peer, caches what the server had not acknowledged and what comes
// meanwhile, reconnects once the proxy runs again and delivers every event:
// none missing, in order per item within each connection.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
using testing::args;
using testing::FakeServer;
using testing::Peer;
namespace msg = wire::msg;

constexpr auto kIdle = 2000ms;
// Items of 256 KiB a second each: enough that the link carries something in
// flight at any moment, small enough for a sanitizer build.
constexpr std::int64_t kFirstItem = 500;
constexpr std::int64_t kItems = 4;

// Each run of an item returns its run count, "n:" before the padding.
std::optional<std::pair<std::int64_t, std::int64_t>> item_run(const wire::Packet& p) {
  const auto* e = std::get_if<msg::Event>(&p.payload);
  const auto* value = e ? e->event.get_if<ValueEvent>() : nullptr;
  if (!value || value->origin_id.id < kFirstItem || value->origin_id.id >= kFirstItem + kItems)
    return std::nullopt;
  const std::string_view text = value->value.as_str().value_or("");
  return std::pair{value->origin_id.id, std::stoll(std::string(text.substr(0, text.find(':'))))};
}

class HungPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto relay = relay_.relay().local_endpoint();
    proxy_ = std::make_unique<test::Child>(
        std::vector<std::string>{THROTTLE_PROXY_PATH, "--target", fmt::format("127.0.0.1:{}", relay.port()),
                                 "--rate", "0"},
        dir_.path() / "proxy.out", test::ChildOptions{.own_process_group = true});  // stopped with SIGSTOP
    auto address = proxy_->first_line();
    ASSERT_TRUE(address) << "the proxy did not start: " << proxy_->out();
    server_ = std::make_unique<FakeServer>(loop_.executor(), relay_.url());

    transport::EndpointConfig config;
    config.relays.push_back(*transport::RelayUrl::parse("http://" + *address));
    config.limits.keep_alive = kIdle / 2;
    config.limits.idle = kIdle;
    // Attempts while the proxy is stopped wait for the relay's greeting.
    config.limits.handshake = 3s;
    endpoint_ = *transport::Endpoint::bind(runtime_.executor(), config);
  }
  void TearDown() override {
    if (proxy_) proxy_->signal(SIGCONT);
    if (done_.valid()) {
      signal_.sender.send(true);
      EXPECT_EQ(done_.wait_for(20s * test::kSanitizerSlowdown), std::future_status::ready);
    }
    server_.reset();
  }

  void start() {
    ClientOptions options;
    options.cache_dir = dir_.path();
    options.reconnect_delay = 500ms;
    options.log_cleanup = false;
    options.kinds = agent::agent_kinds();
    options.session.host_info = [] { return HostInfo{}; };
    done_ = asio::co_spawn(
        runtime_.executor(),
        run_client(endpoint_, server_->node_id(), "agent-uuid-hung", signal_.receiver, options),
        asio::use_future);
  }

  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (capture_.sink().count_containing(needle) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  log::ScopedCapture capture_{log::Level::Info};
  test::TempDir dir_;
  transport::testing::RelayRunner relay_;
  std::unique_ptr<test::Child> proxy_;
  transport::testing::Loop loop_;
  async::Runtime runtime_{4};
  std::unique_ptr<FakeServer> server_;
  transport::Endpoint endpoint_;
  async::ShutdownSignal signal_ = async::ShutdownSignal::create();
  std::future<void> done_;
};

TEST_F(HungPeer, EveryEventArrivesAfterTheReconnectNoneLostInOrderPerItem) {
  const auto slow = test::kSanitizerSlowdown;
  start();
  auto first = server_->accept(20s * slow);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_of<msg::AgentAnnounce>(30s * slow));
  for (std::int64_t id = kFirstItem; id < kFirstItem + kItems; ++id) {
    const std::string script = fmt::format(
        "local k = 'hung-{}-{}' local n = (store.get_global(k) or 0) + 1 store.put_global(k, n)\n"
        "return n .. ':' .. ('v'):rep(2^18)",
        id, ::getpid());
    first->send(
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(id), SourceType::Lua, args({{"script", Value::from_string(script)}}), {}, 1}});
  }
  // Mid-stream: a few runs of every item have arrived.
  std::map<std::int64_t, int> early;
  ASSERT_TRUE(first->next(
      [&](const wire::Packet& p) {
        if (auto run = item_run(p)) ++early[run->first];
        return early.size() == kItems && std::ranges::all_of(early, [](auto& e) { return e.second >= 2; });
      },
      60s * slow))
      << "the items run";

  // The case needs events written into the hung link. Half a tick after
  // runs arrived, the next runs are written into it, but on a busy machine
  // the hang may be found before any is: then it is let go and hung again,
  // until the agent has cached what the server had not acknowledged.
  std::vector<std::unique_ptr<Peer>> peers;
  peers.push_back(std::move(first));
  std::chrono::steady_clock::duration stopped_for{}, found_after{};
  for (int hang = 1; hang <= 5; ++hang) {
    std::this_thread::sleep_for(500ms);
    const std::size_t errors = capture_.sink().count_containing("Client error: ");
    proxy_->signal(SIGSTOP);
    const auto stopped_at = std::chrono::steady_clock::now();
    const auto until = stopped_at + 30s * slow;
    while (capture_.sink().count_containing("Client error: ") == errors &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(capture_.sink().count_containing("Client error: "), errors) << "the hung peer is found";
    found_after = std::chrono::steady_clock::now() - stopped_at;
    // Stopped for longer than the idle limit in any case, and through at
    // least one attempt to reconnect while it hangs.
    std::this_thread::sleep_for(
        std::max<std::chrono::steady_clock::duration>(3 * kIdle - found_after, 1500ms));
    proxy_->signal(SIGCONT);
    stopped_for = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_LT(found_after, kIdle + 3s * slow) << "found within the idle limit and a margin";

    auto next = server_->accept(60s * slow);
    ASSERT_TRUE(next) << "the agent reconnects";
    ASSERT_TRUE(next->next_of<msg::AgentAnnounce>(60s * slow));
    // Live runs of every item after the resend.
    std::map<std::int64_t, int> live;
    ASSERT_TRUE(next->next(
        [&](const wire::Packet& p) {
          if (auto run = item_run(p)) ++live[run->first];
          return live.size() == kItems && std::ranges::all_of(live, [](auto& e) { return e.second >= 3; });
        },
        60s * slow));
    peers.push_back(std::move(next));
    if (capture_.sink().count_containing("events the server has not acknowledged") > 0) break;
  }
  ASSERT_GE(capture_.sink().count_containing("events the server has not acknowledged"), 1u)
      << "what was written into the hung link was cached";
  for (std::int64_t id = kFirstItem; id < kFirstItem + kItems; ++id) {
    peers.back()->send({std::nullopt, msg::UnscheduleItem{ItemId::item(id)}});
  }

  // Per item: within each connection the runs come in order and once; over
  // both, every run up to the last one delivered is there.
  std::map<std::int64_t, std::set<std::int64_t>> delivered;
  std::size_t twice = 0;
  for (const auto& peer : peers) {
    std::map<std::int64_t, std::int64_t> last;
    for (const auto& p : peer->all()) {
      auto run = item_run(p);
      if (!run) continue;
      EXPECT_GT(run->second, last[run->first]) << "item " << run->first << ": in order, once";
      last[run->first] = run->second;
      twice += !delivered[run->first].insert(run->second).second;
    }
  }
  std::size_t runs = 0;
  for (const auto& [item, ns] : delivered) {
    const std::int64_t most = *ns.rbegin();
    runs += ns.size();
    for (std::int64_t n = 1; n <= most; ++n)
      EXPECT_TRUE(ns.contains(n)) << "item " << item << ": run " << n << " lost";
  }
  std::printf(
      "[ hung ] %zu hangs, the last stopped %.1f s, found after %.1f s; %zu runs delivered, %zu of them "
      "twice\n",
      peers.size() - 1, std::chrono::duration<double>(stopped_for).count(),
      std::chrono::duration<double>(found_after).count(), runs, twice);
  for (const auto& entry : capture_.sink().entries()) {
    if (entry.message.starts_with("Client error: ")) std::printf("[ hung ] %s\n", entry.message.c_str());
  }
}

}  // namespace
}  // namespace va::session
