// The record reader against random record streams from a raw peer: good
// records, records that break the layer and streams cut off mid-record. A
// model of the layer's rules says what the stream must deliver and how the
// connection must end; the reader must agree, whatever the bytes. Our side
// never writes, so the only ACK the peer may send is of 0 bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include <asio/experimental/as_tuple.hpp>

#include "transport/src/transport/tls.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string alpn = "varnel/agent/0";

struct Script {
  std::vector<std::uint8_t> bytes;  // what the peer sends
  std::vector<std::uint8_t> data;   // what the stream must deliver
  bool fin = false;                 // the stream ends cleanly after `data`
  std::string error;                // else the error that ends it
};

void put_header(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t len) {
  out.insert(out.end(), {type, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                         static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
}

// Builds a random stream and, record by record, what the layer makes of it.
Script random_script(std::mt19937_64& rng) {
  Script s;
  bool ended = false;  // a record closed the connection; later bytes are never looked at
  auto violation = [&](const char* text) {
    if (!ended && !s.fin) s.error = std::string("protocol violation: ") + text;
    ended = true;
  };
  std::size_t records = rng() % 12;
  for (std::size_t k = 0; k < records; ++k) {
    switch (rng() % 11) {
      case 0:
      case 1:
      case 2: {  // DATA
        std::uint32_t len = 1 + rng() % 300;
        put_header(s.bytes, record::data, len);
        std::vector<std::uint8_t> payload(len);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
        if (ended) break;
        if (s.fin) {
          violation("DATA after end of stream");
        } else {
          s.data.insert(s.data.end(), payload.begin(), payload.end());
        }
        break;
      }
      case 3: {  // DATA of a length the layer refuses
        std::uint32_t len = rng() % 2 ? 0 : static_cast<std::uint32_t>(record::max_data + 1 + rng() % 1000);
        put_header(s.bytes, record::data, len);
        violation("bad DATA record length");
        break;
      }
      case 4: {  // FIN, PING, PONG, sometimes with a payload
        static constexpr std::uint8_t kTypes[] = {record::fin, record::ping, record::pong};
        std::uint8_t type = kTypes[rng() % 3];
        std::uint32_t len = rng() % 4 == 0 ? 1 + rng() % 3 : 0;
        put_header(s.bytes, type, len);
        for (std::uint32_t i = 0; i < len; ++i) s.bytes.push_back(static_cast<std::uint8_t>(rng()));
        if (len) {
          violation("non-empty control record");
        } else if (type == record::fin && !ended) {
          s.fin = true;
        }
        break;
      }
      case 5: {  // CLOSE
        std::string reason;
        for (std::size_t n = rng() % 20; n > 0; --n) reason += static_cast<char>('a' + rng() % 26);
        std::uint64_t code = rng();
        if (rng() % 4 == 0) {
          std::uint32_t len = rng() % 2 ? static_cast<std::uint32_t>(rng() % 8) : 8 + 1025 + rng() % 100;
          put_header(s.bytes, record::close, len);
          violation("bad CLOSE record length");
          break;
        }
        put_header(s.bytes, record::close, static_cast<std::uint32_t>(8 + reason.size()));
        for (int i = 7; i >= 0; --i) s.bytes.push_back(static_cast<std::uint8_t>(code >> (8 * i)));
        s.bytes.insert(s.bytes.end(), reason.begin(), reason.end());
        if (!ended && !s.fin) s.error = TransportError::peer_closed(code, reason).display();
        ended = true;
        break;
      }
      case 6: {  // an unknown type
        put_header(s.bytes, static_cast<std::uint8_t>(6 + rng() % 250),
                   static_cast<std::uint32_t>(rng() % 10));
        violation("unknown record type");
        break;
      }
      case 7: {  // ACK: of nothing, of bytes never sent, or of a wrong length
        const auto kind = rng() % 3;
        const std::uint32_t len = kind == 2 ? (rng() % 2 ? static_cast<std::uint32_t>(rng() % 8) : 9) : 8;
        put_header(s.bytes, record::ack, len);
        const std::uint64_t count = kind == 1 ? 1 + rng() % 100'000 : 0;
        for (std::uint32_t i = 0; i < len; ++i)
          s.bytes.push_back(i < 8 ? static_cast<std::uint8_t>(count >> (56 - 8 * i)) : 0);
        if (kind == 1) violation("ACK outside the bytes sent");
        if (kind == 2) violation("bad ACK record length");
        break;
      }
      default: {  // PING: answered, changes nothing
        put_header(s.bytes, record::ping, 0);
      }
    }
  }
  // Sometimes the stream stops part-way through a record. The bytes of a
  // DATA record that did arrive are stream bytes like any other.
  if (rng() % 3 == 0) {
    std::vector<std::uint8_t> part;
    put_header(part, record::data, 100);
    part.resize(1 + rng() % 30, 0x5a);
    s.bytes.insert(s.bytes.end(), part.begin(), part.end());
    if (!ended && !s.fin && part.size() > 5) s.data.insert(s.data.end(), part.begin() + 5, part.end());
  }
  if (!ended && !s.fin) s.error = "connection lost";
  return s;
}

TEST(RecordReader, RandomRecordStreamsEndAsTheLayersRulesSay) {
  std::mt19937_64 rng(17);
  Loop loop;
  auto key = SecretKey::generate();
  auto contexts = *make_tls_contexts(key, {alpn});
  auto client = *Endpoint::bind(loop.executor(), EndpointConfig{});
  for (int round = 0; round < 200; ++round) {
    Script script = random_script(rng);
    tcp::acceptor acceptor(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> opened{false};
    // The peer sends its bytes, then ends its sending side without TLS
    // close_notify, and reads until the agent's side is gone.
    auto peer = loop.spawn([&]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *contexts.server);
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      // Not before the agent's side holds its stream: a record that ends the
      // connection must not beat open_bi.
      while (!opened) {
        asio::steady_timer wait(co_await asio::this_coro::executor, 1ms);
        co_await wait.async_wait(use_tuple);
      }
      co_await asio::async_write(tls, asio::buffer(script.bytes), use_tuple);
      std::error_code ignored;
      tls.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
        if (rec) break;
      }
    });
    auto drained = loop.run([&]() -> asio::awaitable<Drained> {
      auto conn = co_await client.connect_direct(acceptor.local_endpoint(), key.public_key(), alpn);
      if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
      auto stream = co_await conn->open_bi();
      if (!stream) throw std::runtime_error("open_bi failed: " + stream.error().display());
      opened = true;
      co_return co_await drain(stream->second);
    });
    EXPECT_EQ(drained.bytes, script.data) << "round " << round;
    if (script.fin) {
      EXPECT_FALSE(drained.error.has_value()) << "round " << round << ": " << drained.error->display();
    } else {
      ASSERT_TRUE(drained.error.has_value()) << "round " << round;
      EXPECT_EQ(drained.error->display(), script.error) << "round " << round;
    }
    EXPECT_EQ(peer.wait_for(10s), std::future_status::ready) << "round " << round;
  }
}

// Random first lines to the relay: verbs with random arguments, bytes that are
// not ASCII, overlong lines, lines that never end. Each connection is
// answered with an ERR line or closed, within the first-line limit, and the
// relay goes on registering listeners and splicing dials.
TEST(RelayLines, RandomLinesAreRefusedAndTheRelayKeepsServing) {
  relay::RelayOptions options;
  options.first_line = 300ms;
  RelayRunner relay(options);
  std::mt19937_64 rng(5);
  static const char* kVerbs[] = {"CONNECT ", "LISTEN ", "ACCEPT ",  "PING",     "PONG",
                                 "OK",       "",        "connect ", "INCOMING "};
  asio::io_context io;
  for (int round = 0; round < 150; ++round) {
    tcp::socket socket(io);
    socket.connect(relay.relay().local_endpoint());
    // A guard only: the relay's own limit ends every connection long before.
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::streambuf greeting;
    asio::read_until(socket, greeting, '\n');
    std::string line = kVerbs[rng() % std::size(kVerbs)];
    std::size_t len = rng() % 4 == 0 ? 400 + rng() % 400 : rng() % 140;
    for (std::size_t k = 0; k < len; ++k) {
      line += rng() % 8 == 0 ? static_cast<char>(rng() % 256) : "0123456789abcdef "[rng() % 17];
    }
    bool ends = rng() % 5 != 0;
    if (ends) line += '\n';
    std::error_code ec;
    asio::write(socket, asio::buffer(line), ec);
    std::string answer;
    char buf[1024];
    auto started = std::chrono::steady_clock::now();
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      answer.append(buf, n);
      if (ec) break;
    }
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset)
        << "round " << round << ": " << ec.message() << " after " << answer;
    EXPECT_LT(waited, 5s) << "round " << round;
    EXPECT_TRUE(answer.empty() || answer.starts_with("ERR ")) << "round " << round << ": " << answer;
  }
  // Still serving: a listener registers and a dial reaches it.
  Loop loop;
  auto listener = *Endpoint::bind(loop.executor(), config_for(relay.url(), {alpn}));
  auto registered = loop.run(listener.wait_registered(5s));
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  auto accepted = loop.spawn(listener.accept());
  auto dialler = *Endpoint::bind(loop.executor(), config_for(relay.url()));
  auto conn = loop.run(dialler.connect(listener.node_id(), alpn));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(relay.relay().stats().pending, 0u);
}

}  // namespace
}  // namespace va::transport
