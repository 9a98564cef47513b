// Receive flow control against raw peers that send as fast as they can and
// ignore the send window (they never read our ACKs): the connection stops
// taking records off the socket while much waits to be read, so TCP holds
// the peer back and memory stays flat; reading again lets everything through
// intact. A peer that pings without reading gets no unbounded queue of
// answers (nor of ACKs) either.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <string>

#include <asio/experimental/as_tuple.hpp>

#include "platform/tests/support/child.hpp"
#include "transport/src/transport/tls.hpp"
#include "transport/tests/transport/harness.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VA_HEAP_IN_USE 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string alpn = "varnel/agent/0";

// Memory this process holds, in KiB: its resident pages. Under a sanitizer
// the heap blocks in use instead: the address sanitizer's quarantine keeps
// freed blocks resident on purpose, and the thread sanitizer's shadow pages
// grow with every page the allocator touches, whatever the program keeps.
long resident_kib() {
#ifdef VA_HEAP_IN_USE
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  return test::status_kb("VmRSS").value_or(-1);
#endif
}

std::uint8_t stream_byte(std::uint64_t k) {
  return static_cast<std::uint8_t>((k * 7) ^ (k >> 16));
}

// A raw TLS listener with a node key that, once the handshake is done, sends
// `total` stream bytes in full DATA records (or PING records forever) as fast
// as the socket takes them, and never reads.
struct Flooder {
  enum class Kind { Data, Ping };
  Flooder(asio::io_context& io, Kind kind, std::uint64_t total)
      : kind(kind),
        total(total),
        key(SecretKey::generate()),
        contexts(*make_tls_contexts(key, {alpn})),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

  asio::awaitable<void> run() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *contexts.server);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    std::vector<std::uint8_t> batch;
    std::uint64_t next = 0;
    while (!stop && (kind == Kind::Ping || next < total)) {
      batch.clear();
      if (kind == Kind::Ping) {
        for (int k = 0; k < 4096; ++k) batch.insert(batch.end(), {3, 0, 0, 0, 0});
      } else {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(record::max_data, total - next));
        batch = {0, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        for (std::size_t k = 0; k < size; ++k) batch.push_back(stream_byte(next + k));
        next += size;
      }
      auto [wec, n] = co_await asio::async_write(tls, asio::buffer(batch), use_tuple);
      if (wec) co_return;
      sent += n;
    }
    if (kind == Kind::Data) {
      const std::uint8_t fin[] = {1, 0, 0, 0, 0};
      co_await asio::async_write(tls, asio::buffer(fin), use_tuple);
    }
    // Hold the socket open, reading nothing, until told to stop.
    while (!stop) {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(use_tuple);
    }
  }

  Kind kind;
  std::uint64_t total;
  SecretKey key;
  TlsContexts contexts;
  tcp::acceptor acceptor;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};
};

// A client connected directly to a flooding peer. The peer is told to stop
// and the connection dropped when the test ends.
struct FloodedClient {
  FloodedClient(Flooder::Kind kind, std::uint64_t total)
      : peer(loop.io(), kind, total),
        peer_side(loop.spawn(peer.run())),
        client(*Endpoint::bind(loop.executor(), EndpointConfig{})),
        conn(loop.run(client.connect_direct(peer.acceptor.local_endpoint(), peer.key.public_key(), alpn))) {}
  ~FloodedClient() {
    peer.stop = true;
    conn = {};
    peer_side.wait_for(5s);
  }

  Loop loop;
  Flooder peer;
  std::future<void> peer_side;
  Endpoint client;
  std::expected<Connection, TransportError> conn;
};

TEST(FlowControl, UnreadDataHoldsTheSenderBackAndMemoryStaysFlat) {
  constexpr std::uint64_t total = 128ull << 20;
  FloodedClient f(Flooder::Kind::Data, total);
  auto& loop = f.loop;
  auto& peer = f.peer;
  auto& conn = f.conn;
  ASSERT_TRUE(conn.has_value());
  auto stream = loop.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value());

  // Nobody reads for a while: the peer is stopped after the receive window
  // and what the sockets buffer, and memory stays where it was.
  std::this_thread::sleep_for(200ms);
  const long before = resident_kib();
  std::this_thread::sleep_for(1500ms);
  const long after = resident_kib();
  const std::uint64_t sent_while_unread = peer.sent;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.sent.load(), sent_while_unread) << "the peer is still sending";
  EXPECT_LT(sent_while_unread, 32ull << 20)
      << "sent " << sent_while_unread << " bytes while nothing was read";
  EXPECT_LT(after - before, 4 * 1024)
      << "resident memory grew from " << before << " KiB to " << after << " KiB";
  std::printf("unread: peer held after %llu bytes, resident %ld -> %ld KiB\n",
              static_cast<unsigned long long>(sent_while_unread), before, after);

  // Reading again lets the rest through, in order, and memory stays flat
  // while it streams.
  long peak = after;
  auto received = loop.run(
      [&]() -> asio::awaitable<std::uint64_t> {
        auto& recv = stream->second;
        std::uint64_t got = 0;
        for (int n = 0;; ++n) {
          auto chunk = co_await recv.read();
          if (!chunk || !*chunk) break;
          for (std::uint8_t b : **chunk) {
            if (b != stream_byte(got)) throw std::runtime_error("byte " + std::to_string(got) + " differs");
            ++got;
          }
          if (n % 64 == 0) peak = std::max(peak, resident_kib());
        }
        co_return got;
      },
      120s);
  EXPECT_EQ(received, total);
  EXPECT_LT(peak - before, 8 * 1024) << "resident memory peaked at " << peak << " KiB while streaming";
}

// One write far larger than the send queue, to a peer that never reads:
// the queue is held at its limit instead of taking in the whole write.
TEST(FlowControl, OneHugeWriteToAPeerThatNeverReadsQueuesOnlyUpToTheLimit) {
  FloodedClient f(Flooder::Kind::Data, 0);
  auto& loop = f.loop;
  auto& conn = f.conn;
  ASSERT_TRUE(conn.has_value());
  auto stream = loop.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value());
  const auto huge = pattern(64u << 20);
  const long before = resident_kib();
  auto& send = stream->first;
  auto writing = asio::co_spawn(
      conn->executor(),
      [](SendStream& s, const std::vector<std::uint8_t>& bytes) -> asio::awaitable<bool> {
        co_return (co_await s.write(bytes)).has_value();
      }(send, huge),
      asio::use_future);
  std::this_thread::sleep_for(1s);
  const long during = resident_kib();
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the write ended while nothing was read";
  EXPECT_LT(during - before, 8 * 1024)
      << "resident memory grew from " << before << " KiB to " << during << " KiB";
  loop.run(conn->close(0, ""));
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(writing.get()) << "the held write ends with the connection";
}

TEST(FlowControl, PeerThatPingsWithoutReadingGetsNoEndlessQueue) {
  FloodedClient f(Flooder::Kind::Ping, 0);
  auto& peer = f.peer;
  ASSERT_TRUE(f.conn.has_value());
  std::this_thread::sleep_for(300ms);
  const long before = resident_kib();
  std::this_thread::sleep_for(1500ms);
  const long after = resident_kib();
  EXPECT_GT(peer.sent.load(), 1u << 20) << "the peer did flood";
  EXPECT_LT(after - before, 4 * 1024)
      << "resident memory grew from " << before << " KiB to " << after << " KiB";
  std::printf("pings: %llu bytes of PING, resident %ld -> %ld KiB\n",
              static_cast<unsigned long long>(peer.sent.load()), before, after);
}

}  // namespace
}  // namespace va::transport
