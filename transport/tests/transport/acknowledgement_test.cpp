// What the send side learns from the peer's ACKs, over the relay on loopback
// with the limits shortened: a peer whose application does not read holds
// the writer at the receive window plus the send window, never acknowledges
// more than the window past what it read, and both sides stay alive however
// long that lasts; once it reads, every byte is acknowledged. An
// acknowledgement stays valid after the connection ends, and a wait for one
// that never came ends with the connection's error.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>

#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
const std::string alpn = "varnel/agent/0";

constexpr auto kIdle = 2000ms;
constexpr auto kKeepAlive = 500ms;

class Acknowledgement : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = bind({alpn});
    ASSERT_TRUE(loop_.run(server_.wait_registered(5s)));
    client_ = bind({});
  }
  Endpoint bind(std::vector<std::string> alpns) {
    auto config = config_for(relay_.url(), std::move(alpns));
    config.limits.idle = kIdle;
    config.limits.keep_alive = kKeepAlive;
    return *Endpoint::bind(loop_.executor(), std::move(config));
  }
  // written() and acknowledged(), read on the connection's strand.
  static std::pair<std::uint64_t, std::uint64_t> offsets(Connection& conn, SendStream& send) {
    return asio::co_spawn(
               conn.executor(),
               [&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
                 co_return std::pair{send.written(), send.acknowledged()};
               },
               asio::use_future)
        .get();
  }

  RelayRunner relay_;
  Loop loop_;
  Endpoint server_;
  Endpoint client_;
};

TEST_F(Acknowledgement, APeerThatDoesNotReadHoldsTheWriterAndBothStayAlive) {
  const auto bytes = pattern(4 * (receive_window + send_window));
  std::promise<void> start_reading;
  auto started = start_reading.get_future().share();
  auto server_side = loop_.spawn([&, started]() -> asio::awaitable<Drained> {
    auto conn = co_await server_.accept();
    if (!conn) co_return Drained{{}, conn.error()};
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return Drained{{}, stream.error()};
    // Reads nothing until told, without blocking the loop's threads.
    while (started.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto all = co_await read_exactly(stream->second, bytes.size());
    co_await conn->close(0, "read");
    co_return Drained{std::move(all), std::nullopt};
  });
  auto conn = loop_.run(client_.connect(server_.node_id(), alpn));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto stream = loop_.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value());
  auto& send = stream->first;
  auto writer = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto w = co_await send.write(bytes);
    co_return w ? "written" : w.error().display();
  });

  // Three idle limits with the writer held: the window is full, the ACKs
  // stop at the receive window, and nobody is timed out.
  std::this_thread::sleep_for(3 * kIdle);
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout) << writer.get();
  const auto [written, acknowledged] = offsets(*conn, send);
  EXPECT_LE(acknowledged, receive_window)
      << "the ACKs passed what the application read by more than the window";
  EXPECT_GT(acknowledged, 0u);
  EXPECT_LE(written - acknowledged, send_window);
  EXPECT_GE(written, acknowledged);
  std::printf("held: written %llu, acknowledged %llu\n", static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(acknowledged));

  // Reading lets the rest through; everything is acknowledged, and stays so
  // once the server has closed.
  start_reading.set_value();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "written");
  auto acked = loop_.run(send.wait_acknowledged(bytes.size()), 30s);
  EXPECT_TRUE(acked.has_value()) << acked.error().display();
  auto got = server_side.get();
  EXPECT_FALSE(got.error.has_value());
  EXPECT_TRUE(got.bytes == bytes);
  EXPECT_EQ(loop_.run(conn->closed()).display(), "connection closed by peer: code 0, reason read");
  EXPECT_EQ(offsets(*conn, send), std::pair(std::uint64_t{bytes.size()}, std::uint64_t{bytes.size()}));
  EXPECT_TRUE(loop_.run(send.wait_acknowledged(bytes.size())).has_value());
  auto beyond = loop_.run(send.wait_acknowledged(bytes.size() + 1));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().display(), "connection closed by peer: code 0, reason read");
}

// Both sides write a lot and read in coroutines of their own: each one's
// ACKs travel behind its own bytes, and neither side's reader stops reading
// while its application is behind, so both transfers complete.
TEST_F(Acknowledgement, BothSidesWritingMoreThanTheWindowsComplete) {
  const auto up = pattern(3 * (receive_window + send_window), 1);
  const auto down = pattern(3 * (receive_window + send_window), 2);
  auto exchange = [](SendStream& send, RecvStream& recv, const std::vector<std::uint8_t>& out,
                     std::size_t in_size) -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto write_all = [&]() -> asio::awaitable<bool> {
      // Writes of their own, so that batches and ACKs interleave.
      for (std::size_t pos = 0; pos < out.size(); pos += 100'000) {
        const auto n = std::min<std::size_t>(100'000, out.size() - pos);
        if (!co_await send.write(std::span(out).subspan(pos, n))) co_return false;
      }
      co_return true;
    };
    auto read_all = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      // Starts late, so that the other side's window fills first.
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return co_await read_exactly(recv, in_size);
    };
    auto [written, in] = co_await (write_all() && read_all());
    if (!written) throw std::runtime_error("write failed");
    co_return in;
  };
  auto server_side = loop_.spawn([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await server_.accept();
    if (!conn) throw std::runtime_error(conn.error().display());
    auto stream = co_await conn->accept_bi();
    if (!stream) throw std::runtime_error(stream.error().display());
    auto got = co_await exchange(stream->first, stream->second, down, up.size());
    co_await conn->closed();
    co_return got;
  });
  auto client_got = loop_.run(
      [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto conn = co_await client_.connect(server_.node_id(), alpn);
        if (!conn) throw std::runtime_error(conn.error().display());
        auto stream = co_await conn->open_bi();
        auto got = co_await exchange(stream->first, stream->second, up, down.size());
        if (!co_await stream->first.wait_acknowledged(up.size()))
          throw std::runtime_error("not acknowledged");
        co_await conn->close(0, "done");
        co_return got;
      },
      60s);
  EXPECT_TRUE(client_got == down);
  ASSERT_EQ(server_side.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(server_side.get() == up);
}

}  // namespace
}  // namespace va::transport
