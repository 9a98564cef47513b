// A connection over a slow link: the dialler reaches the relay through the
// throttling proxy, with the limits shortened. A transfer that takes several
// idle limits stays in one connection, since the peer takes its bytes all
// along although the answer to its PING waits behind them; a link that
// stalls ends the connection within the idle limit, and the writer blocked
// on it gets the time-out.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>
#include <chrono>
#include <thread>

#include "platform/tests/support/child.hpp"
#include "tools/throttle_proxy/throttle_proxy.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
const std::string alpn = "varnel/agent/0";

constexpr auto kKeepAlive = 500ms;
constexpr auto kIdle = 1000ms;
constexpr std::uint64_t kRate = 200'000;

class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    throttle::ProxyOptions options;
    options.target = relay_.relay().local_endpoint();
    options.rate = kRate;
    proxy_ = *throttle::ThrottleProxy::start(proxy_io_, options);
    proxy_thread_ = std::thread([this] { proxy_io_.run(); });

    server_ = bind(relay_.url(), {alpn});
    ASSERT_TRUE(loop_.run(server_.wait_registered(5s)));
    client_ = bind(*RelayUrl::parse(fmt::format("http://127.0.0.1:{}", proxy_->local_endpoint().port())), {});
  }
  void TearDown() override {
    proxy_->stop();
    proxy_io_.stop();
    proxy_thread_.join();
  }

  // The dialler's limits are shortened; the listener keeps the default
  // ones, as a server that only receives never needs its own PING answered
  // (its quiet time would otherwise bring PINGs to the dialler, which keep
  // it alive whatever its queue).
  Endpoint bind(const RelayUrl& url, std::vector<std::string> alpns) {
    auto config = config_for(url, alpns);
    if (alpns.empty()) {
      config.limits.keep_alive = kKeepAlive;
      config.limits.idle = kIdle;
    }
    return *Endpoint::bind(loop_.executor(), std::move(config));
  }

  // The server's side: everything it reads, and how the stream ended.
  std::future<Drained> serve() {
    return loop_.spawn([this]() -> asio::awaitable<Drained> {
      auto conn = co_await server_.accept();
      if (!conn) co_return Drained{{}, conn.error()};
      auto stream = co_await conn->accept_bi();
      if (!stream) co_return Drained{{}, stream.error()};
      auto all = co_await drain(stream->second);
      co_await conn->close(0, "");
      co_return all;
    });
  }

  RelayRunner relay_;
  asio::io_context proxy_io_;
  std::shared_ptr<throttle::ThrottleProxy> proxy_;
  std::thread proxy_thread_;
  Loop loop_;
  Endpoint server_;
  Endpoint client_;
};

TEST_F(SlowLink, ATransferOfSeveralIdleLimitsCompletesInOneConnection) {
  // Six idle limits at the proxy's rate; more than one idle limit of it
  // waits in the sender's queue ahead of any PING.
  const auto bytes = pattern(6 * kRate * kIdle / 1s);
  auto server_side = serve();
  const auto started = std::chrono::steady_clock::now();
  auto sent = loop_.run(
      [&]() -> asio::awaitable<std::optional<TransportError>> {
        auto conn = co_await client_.connect(server_.node_id(), alpn);
        if (!conn) co_return conn.error();
        auto stream = co_await conn->open_bi();
        if (!stream) co_return stream.error();
        if (auto w = co_await stream->first.write(bytes); !w) co_return w.error();
        if (auto f = co_await stream->first.finish(); !f) co_return f.error();
        if (auto f = co_await stream->first.flush(); !f) co_return f.error();
        // Ends once the server has read everything and closed.
        auto why = co_await conn->closed();
        if (why.display() != "connection closed by peer: code 0, reason ") co_return why;
        co_return std::nullopt;
      },
      120s * test::kSanitizerSlowdown);
  EXPECT_FALSE(sent) << sent->display();
  auto got = server_side.get();
  EXPECT_FALSE(got.error) << got.error->display();
  EXPECT_TRUE(got.bytes == bytes) << got.bytes.size() << " of " << bytes.size() << " bytes arrived";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * kIdle) << "the link was slow";
  EXPECT_EQ(proxy_->stats().accepted, 1u) << "one connection";
}

TEST_F(SlowLink, AStalledLinkEndsTheConnectionWithinTheIdleLimit) {
  auto server_side = serve();
  std::atomic<bool> flowing{false};
  std::chrono::steady_clock::time_point stalled_at;
  auto writer = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto conn = co_await client_.connect(server_.node_id(), alpn);
    if (!conn) co_return "connect: " + conn.error().display();
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "open: " + stream.error().display();
    // Far more than the link takes before the stall: the writer blocks.
    const auto chunk = pattern(256 << 10);
    for (int i = 0; i < 400; ++i) {
      auto w = co_await stream->first.write(chunk);
      if (!w) co_return w.error().display();
      flowing = true;
    }
    co_return "the writer was never held";
  });
  // Stalled once bytes pass, so the connection was alive on the link.
  const auto until = std::chrono::steady_clock::now() + 30s * test::kSanitizerSlowdown;
  while (proxy_->stats().forwarded_up < 100'000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(proxy_->stats().forwarded_up, 100'000u);
  proxy_->set_mode(throttle::LinkMode::Stall);
  stalled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(writer.wait_for(kIdle + 5s * test::kSanitizerSlowdown), std::future_status::ready)
      << "the blocked writer must be released";
  const auto took = std::chrono::steady_clock::now() - stalled_at;
  EXPECT_EQ(writer.get(), "timed out");
  EXPECT_TRUE(flowing);
  // Not before the peer stopped taking bytes for about an idle limit (the
  // last look at the socket may precede the stall by a fraction of it), and
  // within the limit and a margin for a busy machine.
  EXPECT_GE(took, kIdle * 3 / 4);
  EXPECT_LT(took, kIdle + 2s * test::kSanitizerSlowdown);
  proxy_->set_mode(throttle::LinkMode::Down);
  EXPECT_TRUE(server_side.get().error.has_value());
}

}  // namespace
}  // namespace va::transport
