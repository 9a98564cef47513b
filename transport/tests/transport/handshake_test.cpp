// The TLS side and the record layer against raw peers on loopback: the key
// check and ALPN inside the handshake, records that break the layer, the
// idle limit, and the relay's refusal of a badly signed registration.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "core/src/codec/hex.hpp"
#include "transport/src/transport/byte_stream.hpp"
#include "transport/src/transport/tls.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so RawPeer can
// see a failed handshake and end its read loop on the error that marks the socket's end.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// The protocol name that listeners here offer; at 14 characters it fits the one-byte length prefix
// of the ALPN wire form built below.
const std::string alpn = "varnel/agent/0";

// Binds to port 0 on loopback, so the system picks a free port; address() reports the port it
// chose.
struct Acceptor {
  explicit Acceptor(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::endpoint address() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
};

// An endpoint with no relays, for tests that dial or accept a socket directly; only listeners pass
// ALPN names.
EndpointConfig direct_config(std::vector<std::string> alpns = {}) {
  EndpointConfig config;
  config.alpns = std::move(alpns);
  return config;
}

// The client dials a freshly generated key that is not the server's, so its own key check fails
// during the handshake, and the server sees the resulting alert as a failed handshake instead of
// getting a connection.
TEST(Handshake, PeerWithAnotherKeyIsRefusedInsideTheHandshake) {
  Loop loop;
  Acceptor listen(loop.io());
  auto server = *Endpoint::bind(loop.executor(), direct_config({alpn}));
  auto client = *Endpoint::bind(loop.executor(), direct_config());
  // The lambda captures listen and server by reference; both stay alive until server_side.get()
  // below has waited for the coroutine.
  auto server_side = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, TransportError>> {
    auto socket = co_await listen.acceptor.async_accept(asio::use_awaitable);
    co_return co_await server.accept_direct(std::move(socket));
  });
  auto dialled = SecretKey::generate().public_key();
  auto result = loop.run(client.connect_direct(listen.address(), dialled, alpn));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "handshake refused: the peer's key is not the node id that was dialled");
  auto accepted = server_side.get();
  ASSERT_FALSE(accepted.has_value()) << "the listener never gets a connection";
  EXPECT_EQ(accepted.error().display(), "handshake failed: sslv3 alert handshake failure");
}

TEST(Handshake, ClientWithoutAlpnOrCertificateIsRefused) {
  Loop loop;
  auto server = *Endpoint::bind(loop.executor(), direct_config({alpn}));
  // Node-key TLS contexts with no ALPN names; unlike the plain context below, their client side
  // presents a certificate.
  auto contexts = *make_tls_contexts(SecretKey::generate(), {});
  struct Case {
    const char* name;
    bool offer_alpn;
    bool certificate;
    std::string server_error;
  };
  const std::vector<Case> cases = {
      {"no ALPN offered", false, true, "handshake failed: callback failed"},
      {"no client certificate", true, false, "handshake failed: peer did not return a certificate"},
  };
  // Each case gets its own acceptor and raw client but shares the one server endpoint.
  for (const auto& c : cases) {
    Acceptor listen(loop.io());
    auto server_side = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, TransportError>> {
      auto socket = co_await listen.acceptor.async_accept(asio::use_awaitable);
      co_return co_await server.accept_direct(std::move(socket));
    });
    asio::ssl::context plain(asio::ssl::context::tls_client);
    // Both branches are lvalues of asio::ssl::context, so ctx binds directly to one of them.
    auto& ctx = c.certificate ? *contexts.client : plain;
    asio::ssl::stream<tcp::socket> raw(loop.io(), ctx);
    // The raw client skips any check of the server's certificate, so only the server's own checks
    // can refuse the connection.
    raw.set_verify_mode(asio::ssl::verify_none);
    if (c.offer_alpn) {
      // ALPN wire form: each name is preceded by its length as one byte, here 14 followed by the
      // 14 characters of alpn.
      std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
      SSL_set_alpn_protos(raw.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    std::error_code ec;
    raw.lowest_layer().connect(listen.address(), ec);
    ASSERT_FALSE(ec);
    // Without ALPN the server refuses during the handshake and the client gets the alert here;
    // without a certificate the client can finish its side first, so ec may be clear.
    raw.handshake(asio::ssl::stream_base::client, ec);
    if (!c.offer_alpn) {
      ASSERT_TRUE(ec) << c.name;
      EXPECT_NE(ec.message().find("no application protocol"), std::string::npos)
          << c.name << ": " << ec.message();
    } else if (!ec) {
      // TLS 1.3: the client finishes first; the refusal arrives as an alert.
      char byte;
      // Reading makes the client process the server's alert; any error passes, since a successful
      // read would mean the server kept the connection.
      raw.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec) << c.name;
    }
    // Whatever the client saw, the server must report its own reason for the refusal.
    auto accepted = server_side.get();
    ASSERT_FALSE(accepted.has_value()) << c.name;
    EXPECT_EQ(accepted.error().display(), c.server_error) << c.name;
  }
}

// A raw TLS peer with a node key that sends `bytes` after the handshake and
// gives back what it received before the socket ended.
struct RawPeer {
  // key is declared before contexts, so it is initialized first and make_tls_contexts receives a
  // real key; reordering the fields would break this. The acceptor already listens once
  // constructed, so its address is known before run() is spawned.
  RawPeer(asio::io_context& io, std::vector<std::uint8_t> send_after_handshake)
      : key(SecretKey::generate()), contexts(*make_tls_contexts(key, {alpn})), listen(io) {
    bytes = std::move(send_after_handshake);
  }
  // Accepts one connection, completes the server handshake, writes bytes once, then collects
  // everything the client sends until a read fails. A failed handshake yields an empty vector.
  asio::awaitable<std::vector<std::uint8_t>> run() {
    auto socket = co_await listen.acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *contexts.server);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    std::vector<std::uint8_t> got;
    if (ec) co_return got;
    if (!bytes.empty()) co_await asio::async_write(tls, asio::buffer(bytes), use_tuple);
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
      // Bytes delivered by the same read that reported the error are kept before the loop stops.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (rec) break;
    }
    co_return got;
  }
  SecretKey key;
  TlsContexts contexts;
  Acceptor listen;
  std::vector<std::uint8_t> bytes;
};

// A record is a type byte, a four-byte big-endian length and a body; each case sends a record or a
// sequence of records the client must refuse and report.
TEST(RecordLayer, BrokenRecordsCloseTheConnectionWithAnError) {
  struct Case {
    std::vector<std::uint8_t> record;
    std::string violation;
  };
  // Type 0 is DATA, 2 is CLOSE and 3 is PING. The last case sends an empty type-1 record and then
  // one byte of DATA, which comes after the stream has ended. {2,0,0,4,9} announces 0x409 = 1,033
  // bytes, an 8-byte code plus a 1,025-byte reason.
  const std::vector<Case> cases = {
      {{9, 0, 0, 0, 0}, "unknown record type"},
      {{0, 0, 0, 0, 0}, "bad DATA record length"},
      {{0, 0, 1, 0, 1}, "bad DATA record length"},  // 65,537 bytes announced
      {{1, 0, 0, 0, 1, 'x'}, "non-empty control record"},
      {{2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}, "bad CLOSE record length"},
      {{2, 0, 0, 4, 9}, "bad CLOSE record length"},  // reason above 1,024 bytes
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'x'}, "DATA after end of stream"},
  };
  for (const auto& c : cases) {
    // A fresh loop per case, so a connection torn down in one case cannot disturb the next.
    Loop loop;
    RawPeer peer(loop.io(), c.record);
    auto peer_side = loop.spawn(peer.run());
    auto client = *Endpoint::bind(loop.executor(), direct_config());
    auto ended = loop.run([&]() -> asio::awaitable<TransportError> {
      auto conn = co_await client.connect_direct(peer.listen.address(), peer.key.public_key(), alpn);
      EXPECT_TRUE(conn.has_value());
      // closed() completes with the error that ended the connection, here the violation found in
      // the peer's record.
      co_return co_await conn->closed();
    });
    EXPECT_EQ(ended.display(), "protocol violation: " + c.violation);
    // The peer is told why: CLOSE with the protocol-violation code.
    auto got = peer_side.get();
    std::string reason = "protocol violation: " + c.violation;
    // The CLOSE the client must send: type 2, a length of 8 plus the reason size, an 8-byte
    // big-endian code of 10, then the reason text. For "unknown record type" the reason has 39
    // bytes, so the length byte is 47; a single byte holds it because every reason here is far
    // below 248 bytes.
    std::vector<std::uint8_t> expected = {
        2, 0, 0, 0, static_cast<std::uint8_t>(8 + reason.size()), 0, 0, 0, 0, 0, 0, 0, 10};
    expected.insert(expected.end(), reason.begin(), reason.end());
    EXPECT_EQ(got, expected) << c.violation;
  }
}

// keep_alive makes the client PING after 100 ms of silence, and idle ends the connection after 300
// ms without any traffic from the peer.
TEST(RecordLayer, SilentPeerIsPingedThenTimedOut) {
  Loop loop;
  // The peer completes the handshake, then sends nothing and never answers, so the PING gets no
  // reply.
  RawPeer peer(loop.io(), {});
  auto peer_side = loop.spawn(peer.run());
  auto config = direct_config();
  config.limits.keep_alive = 100ms;
  config.limits.idle = 300ms;
  auto client = *Endpoint::bind(loop.executor(), config);
  auto started = std::chrono::steady_clock::now();
  auto drained = loop.run([&]() -> asio::awaitable<Drained> {
    auto conn = co_await client.connect_direct(peer.listen.address(), peer.key.public_key(), alpn);
    auto stream = co_await conn->open_bi();
    // The timeout has to reach a pending stream read, not only closed().
    co_return co_await drain(stream->second);
  });
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->display(), "timed out");
  // The shortened limit, not the 30 s default, ended it; the upper bound
  // leaves room for a loaded machine.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 10s);
  // Five bytes, type 3 with zero length; an exact match means nothing else reached the peer before
  // the socket ended, not even a CLOSE after the timeout.
  EXPECT_EQ(peer_side.get(), (std::vector<std::uint8_t>{3, 0, 0, 0, 0})) << "one PING, then silence";
}

// A loopback peer that says `say` on the first connection it accepts and then
// only reads; `closed` is ready once the other side has closed the socket.
struct MutePeer {
  // io is declared before acceptor, so the acceptor is built on a context that already exists. The
  // future is taken before the thread starts.
  explicit MutePeer(std::string say) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    closed = ended.get_future();
    // The thread uses blocking calls on io, which is never run. Reads end on the first error, such
    // as EOF once the client closes its side.
    thread = std::thread([this, say = std::move(say)] {
      std::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (!ec && !say.empty()) asio::write(socket, asio::buffer(say), ec);
      char buf[512];
      while (!ec && !stop) socket.read_some(asio::buffer(buf), ec);
      // ended is set however the loop stopped, so closed becomes ready both when the client closes
      // and when the destructor ends the wait.
      ended.set_value();
    });
  }
  // Setting stop before the poke makes the thread skip its read loop once accept returns; if a
  // real client connected, join waits until that client's socket ends.
  ~MutePeer() {
    // Unblocks an accept that nobody connected to.
    stop = true;
    tcp::socket poke(io);
    std::error_code ignored;
    poke.connect(acceptor.local_endpoint(), ignored);
    thread.join();
  }
  // An http relay URL that points at this peer, used to configure relayed dials and to fill "{}"
  // in the expected errors.
  RelayUrl url() const {
    return *RelayUrl::parse(fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()));
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<bool> stop{false};
  std::promise<void> ended;
  std::future<void> closed;
  std::thread thread;
};

// Every set-up step waits on the peer under a limit; a step that runs out of
// it names itself and leaves nothing open towards the peer.
TEST(SetUp, StepsThatHearNothingTimeOutAndCloseTheirSocket) {
  // A greeting in the shape the relay sends, with a 64-character nonce, so a relayed dial gets
  // past the greeting and then waits for the answer to CONNECT.
  const std::string greeting = "VARRELAY/1 " + std::string(64, 'a') + "\n";
  enum class Dial { Direct, Relayed };
  struct Case {
    const char* name;
    Dial dial;
    std::string say;
    std::chrono::milliseconds handshake, relay_answer;
    std::string error;  // "{}" stands for the peer's relay URL
  };
  // Each relayed failure appears twice, once with the set-up limit short and once with the answer
  // limit short, so either limit is shown to end that step; the other limit stays at 30 s, far
  // above the 10 s bound checked below.
  const std::vector<Case> cases = {
      {"no TLS from the peer", Dial::Direct, "", 300ms, 30s, "handshake timed out"},
      {"no relay greeting, set-up limit", Dial::Relayed, "", 300ms, 30s, "relay {} did not greet: timed out"},
      {"no relay greeting, answer limit", Dial::Relayed, "", 30s, 300ms, "relay {} did not greet: timed out"},
      {"no answer to CONNECT, set-up limit", Dial::Relayed, greeting, 300ms, 30s, "relay {}: timed out"},
      {"no answer to CONNECT, answer limit", Dial::Relayed, greeting, 30s, 300ms, "relay {}: timed out"},
  };
  for (const auto& c : cases) {
    Loop loop;
    MutePeer peer(c.say);
    EndpointConfig config;
    config.limits.handshake = c.handshake;
    config.relay_answer = c.relay_answer;
    // Only relayed cases list the peer as a relay; the direct case dials its socket address.
    if (c.dial == Dial::Relayed) config.relays.push_back(peer.url());
    auto client = *Endpoint::bind(loop.executor(), config);
    // A fresh key that no one holds; the mute peer never gets far enough for it to matter.
    const auto node = SecretKey::generate().public_key();
    const auto started = std::chrono::steady_clock::now();
    auto conn = c.dial == Dial::Direct
                    ? loop.run(client.connect_direct(peer.acceptor.local_endpoint(), node, alpn))
                    : loop.run(client.connect(node, alpn));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(conn.has_value()) << c.name;
    // fmt::runtime is needed because the pattern is a runtime string; a pattern without "{}"
    // leaves the URL argument unused.
    EXPECT_EQ(conn.error().display(), fmt::format(fmt::runtime(c.error), peer.url().to_string())) << c.name;
    EXPECT_GE(waited, 290ms) << c.name;
    EXPECT_LT(waited, 10s) << c.name;
    // The future becomes ready only when the peer's read fails, which is what happens once the
    // client has closed its end of the socket.
    EXPECT_EQ(peer.closed.wait_for(5s), std::future_status::ready) << c.name << ": the socket was left open";
  }
}

// The listener side of the handshake limit: a client connects and then sends nothing.
TEST(SetUp, ListenerHandshakeThatHearsNothingTimesOutAndClosesTheSocket) {
  Loop loop;
  Acceptor listen(loop.io());
  auto config = direct_config({alpn});
  config.limits.handshake = 300ms;
  auto server = *Endpoint::bind(loop.executor(), config);
  auto server_side = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, TransportError>> {
    auto socket = co_await listen.acceptor.async_accept(asio::use_awaitable);
    co_return co_await server.accept_direct(std::move(socket));
  });
  // The mute client uses its own context and blocking calls, outside the loop's threads.
  asio::io_context io;
  tcp::socket mute(io);
  mute.connect(listen.address());
  // accept_direct must end by the 300 ms handshake limit, well within 10 s.
  ASSERT_EQ(server_side.wait_for(10s), std::future_status::ready);
  auto accepted = server_side.get();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().display(), "handshake failed: timed out");
  // Reading on another thread until an error shows whether the server closed its end; EOF and
  // reset both count as closed.
  auto read_end = std::async(std::launch::async, [&mute] {
    std::error_code ec;
    char byte;
    while (!ec) mute.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  });
  // If the server never closed, shutting the socket down here makes the blocked read return, so
  // read_end.get() cannot hang.
  if (read_end.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the socket was left open";
    ::shutdown(mute.native_handle(), SHUT_RDWR);
  }
  auto ec = read_end.get();
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// The relay greets with "VARRELAY/1 " and a 64-character nonce; a node registers with LISTEN, its
// key in hex and a hex signature over listen_challenge(nonce). Only the final case signs
// correctly.
TEST(Relay, ListenNeedsTheNodesSignatureOverTheGreeting) {
  RelayRunner relay;
  asio::io_context io;
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  enum class Sign { Right, WrongNonce, OtherKey, Garbage };
  struct Case {
    Sign sign;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {Sign::WrongNonce, "ERR bad signature"},
      {Sign::OtherKey, "ERR bad signature"},
      {Sign::Garbage, "ERR bad signature"},
      {Sign::Right, "OK"},
  };
  // Each case opens a new connection and so gets a new greeting; every socket uses io with
  // blocking calls, so io is never run.
  for (const auto& c : cases) {
    tcp::socket socket(io);
    socket.connect(relay.relay().local_endpoint());
    asio::streambuf buf;
    // read_until may pull in bytes past the newline; getline takes only the first line and leaves
    // the rest in buf for the next read_until.
    asio::read_until(socket, buf, '\n');
    std::string greeting;
    std::getline(std::istream(&buf), greeting);
    // 75 characters: 11 for the prefix plus 64 for the nonce.
    ASSERT_TRUE(greeting.starts_with("VARRELAY/1 ") && greeting.size() == 75) << greeting;
    std::string nonce = greeting.substr(11);
    std::string signature;
    switch (c.sign) {
      case Sign::Right: signature = codec::hex_encode(key.sign(listen_challenge(nonce))); break;
      case Sign::WrongNonce:
        // A well-formed signature by the right key, but over a nonce the relay never sent.
        signature = codec::hex_encode(key.sign(listen_challenge(std::string(64, '0'))));
        break;
      // Signed by other, while the LISTEN line still names key's public key.
      case Sign::OtherKey: signature = codec::hex_encode(other.sign(listen_challenge(nonce))); break;
      case Sign::Garbage: signature = "zz"; break;
    }
    asio::write(socket, asio::buffer(fmt::format("LISTEN {} {}\n", key.public_key().to_hex(), signature)));
    asio::read_until(socket, buf, '\n');
    std::string answer;
    std::getline(std::istream(&buf), answer);
    EXPECT_EQ(answer, c.answer);
    // After a refusal the relay disconnects, so the next read ends in EOF instead of blocking.
    if (c.answer != "OK") {
      std::error_code ec;
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof) << "a refused listener is disconnected";
    }
  }
}

// Sends a CONNECT line of 609 characters; the relay must close the socket instead of answering.
TEST(Relay, OverlongLineClosesTheSocket) {
  RelayRunner relay;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(relay.relay().local_endpoint());
  asio::streambuf buf;
  asio::read_until(socket, buf, '\n');
  std::string line = "CONNECT " + std::string(600, 'a') + "\n";
  std::error_code ec;
  // The write's error is ignored because the relay may close while the line is still being sent; a
  // reset is accepted as well as EOF, since closing a socket with unread input can reset the
  // connection.
  asio::write(socket, asio::buffer(line), ec);
  char byte;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace va::transport
