// The client connect loop over a slow link: the agent reaches the relay
// through the throttling proxy, with the transport's limits shortened. A
// resend of the event cache that takes several idle limits completes in one
// session and delivers every cached event once; a link that stalls during
// the resend ends the session within the idle limit, and once the link is
// back the agent reconnects and resends the cache whole.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/codec/base64.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "tools/throttle_proxy/throttle_proxy.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Peer;
namespace msg = wire::msg;

constexpr auto kIdle = 1000ms;
constexpr std::uint64_t kRate = 2'000'000;
// Values of 1 MiB, six idle limits at the proxy's rate: more than the
// socket's buffers (several MiB on loopback) and the connection's queue take
// at once, so the resend is still writing when the link stalls; what waits
// there ahead of a PING takes more than an idle limit to leave.
constexpr int kCached = 12;
constexpr std::size_t kValueBytes = 1u << 20;

class SlowLinkLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_dir_ = test_dir_.path();
    throttle::ProxyOptions proxy_options;
    proxy_options.target = relay_.relay().local_endpoint();
    proxy_options.rate = kRate;
    proxy_ = *throttle::ThrottleProxy::start(proxy_io_, proxy_options);
    proxy_thread_ = std::thread([this] { proxy_io_.run(); });
    server_ = std::make_unique<FakeServer>(loop_.executor(), relay_.url());

    transport::EndpointConfig config;
    config.relays.push_back(
        *transport::RelayUrl::parse(fmt::format("http://127.0.0.1:{}", proxy_->local_endpoint().port())));
    config.limits.keep_alive = kIdle / 2;
    config.limits.idle = kIdle;
    endpoint_ = *transport::Endpoint::bind(runtime_.executor(), config);
  }
  void TearDown() override {
    if (done_.valid()) {
      signal_.sender.send(true);
      proxy_->set_mode(throttle::LinkMode::Flow);
      EXPECT_EQ(done_.wait_for(20s), std::future_status::ready);
    }
    server_.reset();
    proxy_->stop();
    proxy_io_.stop();
    proxy_thread_.join();
  }

  // A cache of kCached values of items 1, 2, ..., as an earlier session left it.
  void write_cache() {
    std::ofstream out(cache_dir_ / "events.cache");
    for (int i = 1; i <= kCached; ++i) {
      wire::Packet packet{
          std::nullopt,
          msg::Event{ValueEvent{ItemId::item(i), std::nullopt, DateTime::now(),
                                Value::from_string(std::string(kValueBytes, 'a' + i)), std::nullopt}}};
      out << codec::base64_encode(*wire::encode_packet(packet)) << "\n";
    }
  }

  void start() {
    ClientOptions options;
    options.cache_dir = cache_dir_;
    options.reconnect_delay = 500ms;
    options.log_cleanup = false;
    options.kinds = agent::agent_kinds();
    options.session.host_info = [] { return HostInfo{}; };
    done_ = asio::co_spawn(
        runtime_.executor(),
        run_client(endpoint_, server_->node_id(), "agent-uuid-slow", signal_.receiver, options),
        asio::use_future);
  }

  // The cached items a session delivered, in order, up to its announce.
  static std::vector<std::int64_t> resent(Peer& peer) {
    std::vector<std::int64_t> items;
    for (auto& p : peer.all()) {
      if (std::holds_alternative<msg::AgentAnnounce>(p.payload)) break;
      const auto* event = std::get_if<msg::Event>(&p.payload);
      const auto* value = event ? event->event.get_if<ValueEvent>() : nullptr;
      if (value && value->value.as_str().value_or("").size() == kValueBytes) {
        items.push_back(value->origin_id.id);
      }
    }
    return items;
  }

  static std::vector<std::int64_t> all_items() {
    std::vector<std::int64_t> items;
    for (int i = 1; i <= kCached; ++i) items.push_back(i);
    return items;
  }

  std::size_t client_errors() { return capture_.sink().count_containing("Client error: "); }

  log::ScopedCapture capture_{log::Level::Info};
  test::TempDir test_dir_;
  std::filesystem::path cache_dir_;
  transport::testing::RelayRunner relay_;
  asio::io_context proxy_io_;
  std::shared_ptr<throttle::ThrottleProxy> proxy_;
  std::thread proxy_thread_;
  transport::testing::Loop loop_;
  async::Runtime runtime_{4};
  std::unique_ptr<FakeServer> server_;
  transport::Endpoint endpoint_;
  async::ShutdownSignal signal_ = async::ShutdownSignal::create();
  std::future<void> done_;
};

TEST_F(SlowLinkLoop, AResendOfSeveralIdleLimitsCompletesInOneSession) {
  write_cache();
  const auto started = std::chrono::steady_clock::now();
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>(60s * test::kSanitizerSlowdown)) << "the resend ended";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kIdle) << "the link was slow";
  EXPECT_EQ(resent(*peer), all_items()) << "every cached event, once, in order";
  EXPECT_EQ(client_errors(), 0u);
  EXPECT_EQ(proxy_->stats().accepted, 1u) << "one connection";
  EXPECT_EQ(std::filesystem::file_size(cache_dir_ / "events.cache"), 0u);
}

TEST_F(SlowLinkLoop, AStalledLinkEndsTheSessionWithinTheIdleLimitAndTheAgentComesBack) {
  write_cache();
  start();
  auto first = server_->accept();
  ASSERT_TRUE(first);
  // Stalled in the middle of the resend, once the first value arrived.
  ASSERT_TRUE(first->next(nullptr, 60s * test::kSanitizerSlowdown));
  proxy_->set_mode(throttle::LinkMode::Stall);
  const auto stalled_at = std::chrono::steady_clock::now();
  while (client_errors() == 0 && std::chrono::steady_clock::now() - stalled_at < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::steady_clock::now() - stalled_at;
  ASSERT_EQ(client_errors(), 1u);
  for (const auto& entry : capture_.sink().entries()) {
    if (entry.message.starts_with("Client error: ")) {
      EXPECT_EQ(entry.message, "Client error: IO error: timed out");
    }
  }
  EXPECT_GE(took, kIdle * 3 / 4);
  EXPECT_LT(took, kIdle + 2s * test::kSanitizerSlowdown) << "within the idle limit and a margin";

  // The link is back: the next session resends the cache from its start.
  proxy_->set_mode(throttle::LinkMode::Flow);
  auto second = server_->accept(60s * test::kSanitizerSlowdown);
  ASSERT_TRUE(second) << "the agent reconnects";
  ASSERT_TRUE(second->next_of<msg::AgentAnnounce>(60s * test::kSanitizerSlowdown));
  EXPECT_EQ(resent(*second), all_items());
  EXPECT_EQ(client_errors(), 1u);
  EXPECT_EQ(std::filesystem::file_size(cache_dir_ / "events.cache"), 0u);
}

}  // namespace
}  // namespace va::session
