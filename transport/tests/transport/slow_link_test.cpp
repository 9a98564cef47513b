// A connection over a slow link: the dialler reaches the relay through the
// throttling proxy, with the limits shortened. A transfer that takes several
// idle limits stays in one connection, since the peer acknowledges its bytes
// as they arrive although the answer to its PING waits behind them; so it
// does at the rates of trickling links, through a proxy that reads 512 bytes
// at a time (which reopens the sender's TCP window in steps far apart). A
// link that stalls ends the connection within the idle limit, and the writer
// blocked on it gets the time-out; so does a peer whose process hangs while
// its system still takes bytes (a proxy process stopped with SIGSTOP),
// whatever the rate, with the bytes it never acknowledged known as such.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// A link's rate and the idle limit for it: long enough that a TLS record of
// 16 KiB, which the peer acknowledges only once it is whole, arrives within
// about half of it (at 3 kB/s it takes 5.5 s).
struct LinkCase {
  const char* name;
  std::uint64_t rate;  // bytes per second; 0: as fast as loopback goes
  std::chrono::milliseconds idle;
};
std::string case_name(const ::testing::TestParamInfo<LinkCase>& info) {
  return info.param.name;
}

class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    throttle::ProxyOptions options;
    options.target = relay_.relay().local_endpoint();
    options.rate = rate_;
    options.read_size = read_size_;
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

  // The dialler's limits are shortened, and the listener's too when
  // `both_shortened_`; otherwise the listener keeps the default ones, so
  // that the dialler hears from it only what its own bytes bring back.
  Endpoint bind(const RelayUrl& url, std::vector<std::string> alpns) {
    auto config = config_for(url, alpns);
    if (alpns.empty() || both_shortened_) {
      config.limits.keep_alive = keep_alive_;
      config.limits.idle = idle_;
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

  std::uint64_t rate_ = kRate;
  std::size_t read_size_ = 0;
  std::chrono::milliseconds idle_ = kIdle;
  std::chrono::milliseconds keep_alive_ = kKeepAlive;
  bool both_shortened_ = false;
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
  // Not before the peer's ACKs stopped for about an idle limit (the last one
  // may precede the stall by a fraction of it), and within the limit and a
  // margin for a busy machine.
  EXPECT_GE(took, kIdle * 3 / 4);
  EXPECT_LT(took, kIdle + 2s * test::kSanitizerSlowdown);
  proxy_->set_mode(throttle::LinkMode::Down);
  EXPECT_TRUE(server_side.get().error.has_value());
}

// Trickling links, through a proxy that takes 512 bytes at a time, with both
// sides' limits shortened in proportion to the rate: a transfer of several
// idle limits keeps its one connection, and every byte written is
// acknowledged by the peer's transport.
class TricklingLink : public SlowLink, public ::testing::WithParamInterface<LinkCase> {
 protected:
  TricklingLink() {
    rate_ = GetParam().rate;
    read_size_ = 512;
    idle_ = GetParam().idle;
    keep_alive_ = idle_ / 2;
    both_shortened_ = true;
  }
};

TEST_P(TricklingLink, ATransferOfSeveralIdleLimitsKeepsOneConnection) {
  const auto idle_seconds = std::chrono::duration<double>(idle_).count();
  const auto bytes = pattern(static_cast<std::size_t>(3.5 * static_cast<double>(rate_) * idle_seconds));
  auto server_side = serve();
  const auto started = std::chrono::steady_clock::now();
  auto sent = loop_.run(
      [&]() -> asio::awaitable<std::optional<std::string>> {
        auto conn = co_await client_.connect(server_.node_id(), alpn);
        if (!conn) co_return conn.error().display();
        auto stream = co_await conn->open_bi();
        if (!stream) co_return stream.error().display();
        auto& send = stream->first;
        if (auto w = co_await send.write(bytes); !w) co_return w.error().display();
        if (auto a = co_await send.wait_acknowledged(bytes.size()); !a) co_return a.error().display();
        const auto [written, acknowledged] = co_await asio::co_spawn(
            conn->executor(),
            [&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
              co_return std::pair{send.written(), send.acknowledged()};
            },
            asio::use_awaitable);
        if (written != bytes.size() || acknowledged != bytes.size())
          co_return fmt::format("written {}, acknowledged {} of {}", written, acknowledged, bytes.size());
        if (auto f = co_await send.finish(); !f) co_return f.error().display();
        auto why = co_await conn->closed();
        if (why.display() != "connection closed by peer: code 0, reason ") co_return why.display();
        co_return std::nullopt;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(8 * idle_ + 60s));
  EXPECT_FALSE(sent) << *sent;
  auto got = server_side.get();
  EXPECT_FALSE(got.error) << got.error->display();
  EXPECT_TRUE(got.bytes == bytes) << got.bytes.size() << " of " << bytes.size() << " bytes arrived";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * idle_) << "the link was slow";
  EXPECT_EQ(proxy_->stats().accepted, 1u) << "one connection";
}

INSTANTIATE_TEST_SUITE_P(Rates, TricklingLink,
                         ::testing::Values(LinkCase{"At50kBps", 50'000, 1000ms},
                                           LinkCase{"At3kBps", 3'000, 8000ms}),
                         case_name);

// The proxy as a process of its own, stopped with SIGSTOP while the dialler
// writes as fast as the window lets it: the proxy's system goes on taking
// bytes (until its buffers fill), but nothing comes back, so the dialler
// times out within the idle limit of the stop. What it wrote past the
// peer's last ACK is at most a window, and its ACKs never covered more than
// the server read.
class HungPeer : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VA_BINARY_DIR");
    ASSERT_NE(dir, nullptr) << "VA_BINARY_DIR is not set";
    proxy_.emplace(
        std::vector<std::string>{std::string(dir) + "/tools/throttle_proxy/throttle_proxy", "--target",
                                 fmt::format("127.0.0.1:{}", relay_.relay().local_endpoint().port()),
                                 "--rate", std::to_string(GetParam().rate)},
        tmp_.path() / "proxy.out", test::ChildOptions{.own_process_group = true});  // stopped with SIGSTOP
    auto line = proxy_->first_line();
    ASSERT_TRUE(line) << "the proxy did not start: " << proxy_->out();
    auto config = config_for(relay_.url(), {alpn});
    server_ = *Endpoint::bind(loop_.executor(), config);
    ASSERT_TRUE(loop_.run(server_.wait_registered(5s)));
    auto client_config = config_for(*RelayUrl::parse("http://" + *line));
    client_config.limits.idle = GetParam().idle;
    client_config.limits.keep_alive = GetParam().idle / 2;
    client_ = *Endpoint::bind(loop_.executor(), client_config);
  }

  test::TempDir tmp_;
  RelayRunner relay_;
  std::optional<test::Child> proxy_;
  Loop loop_;
  Endpoint server_;
  Endpoint client_;
};

TEST_P(HungPeer, IsTimedOutWithinTheIdleLimitWhateverTheRate) {
  const auto idle = GetParam().idle;
  // The server reads everything that reaches it.
  std::atomic<std::uint64_t> server_read{0};
  auto server_side = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto conn = co_await server_.accept();
    if (!conn) co_return conn.error().display();
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return stream.error().display();
    for (;;) {
      auto chunk = co_await stream->second.read();
      if (!chunk) co_return chunk.error().display();
      if (!*chunk) co_return "end of stream";
      server_read += (*chunk)->size();
    }
  });
  auto conn = loop_.run(client_.connect(server_.node_id(), alpn));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto stream = loop_.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto& send = stream->first;
  auto offsets = [&] {
    return asio::co_spawn(
               conn->executor(),
               [&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
                 co_return std::pair{send.written(), send.acknowledged()};
               },
               asio::use_future)
        .get();
  };
  auto writer = loop_.spawn([&]() -> asio::awaitable<std::string> {
    const auto chunk = pattern(64 << 10);
    for (;;) {
      if (auto w = co_await send.write(chunk); !w) co_return w.error().display();
    }
  });
  // The link is alive: the server's transport acknowledges.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (offsets().second == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GT(offsets().second, 0u) << "nothing was acknowledged";
  proxy_->signal(SIGSTOP);
  const auto stopped_at = std::chrono::steady_clock::now();
  auto waiting = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto w = co_await send.wait_acknowledged(send.written() + 1);
    co_return w ? "acknowledged" : w.error().display();
  });
  ASSERT_EQ(writer.wait_for(idle + 10s), std::future_status::ready) << "the hung peer was never found";
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(writer.get(), "timed out");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "timed out") << "a wait for an acknowledgement ends with the connection";
  EXPECT_GE(took, idle * 3 / 4);
  EXPECT_LT(took, idle + 2s) << "found " << std::chrono::duration<double>(took).count()
                             << " s after the stop";
  const auto [written, acknowledged] = offsets();
  EXPECT_GT(written, acknowledged) << "bytes the stopped peer took were never acknowledged";
  EXPECT_LE(written - acknowledged, send_window);
  // The server's connection ends once the proxy is gone; it has read all
  // its transport took in by then.
  proxy_->stop();
  ASSERT_EQ(server_side.wait_for(idle + 30s), std::future_status::ready);
  server_side.get();
  EXPECT_LE(acknowledged, server_read.load()) << "an ACK covered bytes the server never got";
  std::printf(
      "%s: timed out %.2f s after the stop; written %llu, acknowledged %llu, read by the server %llu\n",
      GetParam().name, std::chrono::duration<double>(took).count(), static_cast<unsigned long long>(written),
      static_cast<unsigned long long>(acknowledged), static_cast<unsigned long long>(server_read.load()));
}

INSTANTIATE_TEST_SUITE_P(Rates, HungPeer,
                         ::testing::Values(LinkCase{"Unlimited", 0, 1000ms},
                                           LinkCase{"At50kBps", 50'000, 1000ms},
                                           LinkCase{"At3kBps", 3'000, 8000ms}),
                         case_name);

}  // namespace
}  // namespace va::transport
