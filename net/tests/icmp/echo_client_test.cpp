#include "net/src/icmp/echo_client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>
#include <set>

#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/probe/once.hpp"
#include "net/tests/support/netns.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;
using testing::Firewall;

asio::ip::address addr(const std::string& text) {
  return asio::ip::make_address(text);
}

using EchoResult = std::expected<EchoAnswer, EchoError>;

asio::awaitable<EchoResult> echo_once(std::shared_ptr<IcmpClient> client, asio::ip::address to, uint16_t id,
                                      uint16_t seq, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> payload(32, 0);
  co_return co_await client->echo(to, id, seq, payload, timeout);
}

asio::awaitable<void> echo_into(std::shared_ptr<IcmpClient> client, asio::ip::address to, uint16_t id,
                                uint16_t seq, std::chrono::milliseconds timeout,
                                async::OneShotSender<EchoResult> out) {
  auto r = co_await echo_once(client, to, id, seq, timeout);
  (void)std::move(out).send(std::move(r));
}

// Runs the requests all at once and gives their results in order.
struct Request {
  asio::ip::address to;
  uint16_t id;
  uint16_t seq;
};
asio::awaitable<std::vector<EchoResult>> echo_all(std::shared_ptr<IcmpClient> client,
                                                  std::vector<Request> requests,
                                                  std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::OneShotReceiver<EchoResult>> pending;
  for (const auto& r : requests) {
    auto [tx, rx] = async::oneshot<EchoResult>();
    pending.push_back(std::move(rx));
    async::spawn(ex, echo_into(client, r.to, r.id, r.seq, timeout, std::move(tx)));
  }
  std::vector<EchoResult> out;
  for (auto& p : pending) out.push_back(*co_await p.recv());
  co_return out;
}

// Where the requests run: on a runtime of their own (answers are handed
// over to it), or on the background context whose thread reads the socket
// (answers resume them there, as the ping procedures run).
enum class Requesters { Runtime, Reader };

class EchoClientLive : public ::testing::TestWithParam<std::tuple<bool, Requesters>> {
 protected:
  void SetUp() override {
    VA_REQUIRE_FIREWALL();
    // Whether a raw socket may be used (else the datagram kind).
    auto v4 = IcmpClient::create(IpFamily::V4, {.allow_raw = raw()});
    ASSERT_TRUE(v4) << v4.error();
    v4_ = *v4;
    EXPECT_EQ(v4_->socket_kind(), raw() ? platform::IcmpSocketKind::Raw : platform::IcmpSocketKind::Datagram);
    auto v6 = IcmpClient::create(IpFamily::V6, {.allow_raw = raw()});
    ASSERT_TRUE(v6) << v6.error();
    v6_ = *v6;
  }
  bool raw() const { return std::get<0>(GetParam()); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    if (std::get<1>(GetParam()) == Requesters::Runtime) return rt_.block_on(std::move(task));
    // Waited for here, not through rt_: asio's completion of a task spawned
    // from rt_ onto the background lets go of rt_'s work count on the
    // background thread after rt_ has resumed with the result. By then the
    // fixture may be gone and the next case's built in its place; that
    // runtime would lose a unit of work and its threads stop while a request
    // is pending.
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(probe::background_executor(), std::move(task), [&promise](std::exception_ptr e, T result) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(result));
      }
    });
    return future.get();
  }

  async::Runtime rt_{4};
  std::shared_ptr<IcmpClient> v4_;
  std::shared_ptr<IcmpClient> v6_;
};

TEST_P(EchoClientLive, LoopbackAnswersBothFamilies) {
  auto r4 = run(echo_once(v4_, addr("127.0.0.1"), 4242, 0, 2000ms));
  ASSERT_TRUE(r4) << r4.error().display();
  EXPECT_EQ(r4->type, 0);
  EXPECT_TRUE(r4->is_echo_reply());
  EXPECT_GT(r4->rtt.count(), 0);
  EXPECT_LT(r4->rtt, 1s);
  auto r6 = run(echo_once(v6_, addr("::1"), 4242, 0, 2000ms));
  ASSERT_TRUE(r6) << r6.error().display();
  EXPECT_EQ(r6->type, 129);
  EXPECT_TRUE(r6->is_echo_reply());
}

TEST_P(EchoClientLive, SilentAddressTimesOutWithItsSequence) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(echo_once(v4_, addr(Firewall::kSilent), 7, 5, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Request timeout for icmp_seq 5");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST_P(EchoClientLive, HostUnreachableAnswersAtOnce) {
  if (!raw()) GTEST_SKIP() << "datagram sockets deliver only echo replies";
  auto start = std::chrono::steady_clock::now();
  auto r = run(echo_once(v4_, addr(Firewall::kUnreachable), 7, 0, 2000ms));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->type, 3);
  EXPECT_EQ(r->code, 1);
  EXPECT_FALSE(r->is_echo_reply());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_P(EchoClientLive, RepliesOnlyCompleteTheRequestOfTheirOwnPeer) {
  // Every request carries the same identifier and sequence: only the peer
  // tells them apart. The silent peer's request must not be completed by
  // anyone else's reply.
  std::vector<Request> requests;
  for (int i = 1; i <= 200; ++i) {
    if (i == 9 || i == 10) continue;
    requests.push_back({addr("127.0.0." + std::to_string(i)), 777, 3});
  }
  requests.push_back({addr(Firewall::kSilent), 777, 3});
  auto results = run(echo_all(v4_, requests, 1000ms));
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << requests[i].to.to_string() << ": " << results[i].error().display();
    EXPECT_TRUE(results[i]->is_echo_reply());
  }
  ASSERT_FALSE(results.back());
  EXPECT_EQ(results.back().error().kind(), EchoError::Kind::Timeout);
}

TEST_P(EchoClientLive, SamePeerSameIdentifierAndSequenceTwice) {
  // Two requests in flight that the wire cannot tell apart: a raw socket
  // refuses the second at once; a datagram socket gives each a wire sequence
  // of its own, so both are sent (and, the peer being silent, time out).
  auto results =
      run(echo_all(v4_, {{addr(Firewall::kSilent), 5, 1}, {addr(Firewall::kSilent), 5, 1}}, 300ms));
  ASSERT_FALSE(results[0]);
  ASSERT_FALSE(results[1]);
  const auto first = results[0].error().kind();
  const auto second = results[1].error().kind();
  if (raw()) {
    EXPECT_TRUE((first == EchoError::Kind::Timeout && second == EchoError::Kind::Send) ||
                (first == EchoError::Kind::Send && second == EchoError::Kind::Timeout));
  } else {
    EXPECT_EQ(first, EchoError::Kind::Timeout);
    EXPECT_EQ(second, EchoError::Kind::Timeout);
  }
}

TEST_P(EchoClientLive, ClosedClientEndsRequestsInFlight) {
  auto r = run([](std::shared_ptr<IcmpClient> c) -> asio::awaitable<EchoResult> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::oneshot<EchoResult>();
    async::spawn(ex, echo_into(c, asio::ip::make_address(Firewall::kSilent), 1, 1, 5000ms, std::move(tx)));
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    c->close();
    co_return *co_await rx.recv();
  }(v4_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EchoError::Kind::Closed);
}

TEST_P(EchoClientLive, CancelledRequestIsForgottenAndTheClientGoesOn) {
  // The caller gives up long before the request's own time-out; the same
  // identifier and sequence can be used again at once, and answers keep
  // coming.
  auto r = run([](std::shared_ptr<IcmpClient> c) -> asio::awaitable<std::optional<EchoResult>> {
    co_return co_await async::with_timeout(100ms, echo_once(c, addr(Firewall::kSilent), 3, 3, 5000ms));
  }(v4_));
  EXPECT_FALSE(r.has_value());
  auto again = run(echo_once(v4_, addr(Firewall::kSilent), 3, 3, 200ms));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EchoError::Kind::Timeout);
  auto answered = run(echo_once(v4_, addr("127.0.0.1"), 3, 3, 2000ms));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_TRUE(answered->is_echo_reply());
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, EchoClientLive,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(Requesters::Runtime, Requesters::Reader)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Raw" : "Datagram") +
                                  (std::get<1>(info.param) == Requesters::Runtime ? "FromRuntime"
                                                                                  : "OnReader");
                         });

TEST(EchoClientLeases, IdentifiersAreNotReusedWhileLeased) {
  // Across clients too: two raw sockets both see every reply, so one
  // identifier in use by both could let one client's reply end the other's
  // request.
  VA_REQUIRE_NETNS();
  auto first = IcmpClient::create(IpFamily::V4);
  ASSERT_TRUE(first) << first.error();
  auto second = IcmpClient::create(IpFamily::V4);
  ASSERT_TRUE(second) << second.error();
  std::vector<IcmpClient::Lease> leases;
  std::set<uint16_t> seen;
  for (int i = 0; i < 5000; ++i) {
    leases.push_back((i % 2 ? *first : *second)->lease_identifier());
    seen.insert(leases.back().value());
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(EchoErrorText, Texts) {
  EXPECT_EQ(EchoError::timeout(2).display(), "Request timeout for icmp_seq 2");
  EXPECT_EQ(client_create_failed_text(IpFamily::V4), "Failed to create ping client");
  EXPECT_EQ(client_create_failed_text(IpFamily::V6), "Failed to create IPv6 ping client");
}

}  // namespace
}  // namespace va::net
