// End-to-end behaviour through a real relay on loopback: data of every size,
// identity and protocol checks inside the handshake, the ways a connection
// ends, and many connections at once.
#include <gtest/gtest.h>
#include <algorithm>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
// Offered by every dial here; the default listener accepts only this protocol, so a listener built
// with another list refuses it.
constexpr std::string_view alpn = "varnel/agent/0";

// Echoes length-prefixed frames until the dialler ends its stream, then ends
// its own.
asio::awaitable<void> echo_frames(Connection conn) {
  // Serves only the first stream the dialler opens; if accepting it fails, the task simply ends.
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto& [send, recv] = *stream;
  for (;;) {
    // A read may return fewer bytes than asked, so the 4-byte length prefix is topped up below. An
    // error or an empty result (end of stream) before any header byte ends the loop and goes on to
    // finish this side.
    auto header = co_await recv.read(4);
    if (!header || !*header) break;
    std::vector<std::uint8_t> head = **header;
    while (head.size() < 4) {
      auto more = co_await recv.read(4 - head.size());
      // A stream that ends inside a header returns at once, without finishing this side.
      if (!more || !*more) co_return;
      head.insert(head.end(), (*more)->begin(), (*more)->end());
    }
    // Big-endian length, the inverse of framed: bytes 00 01 00 00 give 65,536.
    std::size_t len =
        (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
    auto body = co_await read_exactly(recv, len);
    // The header goes back unchanged ahead of the body, so the dialler gets back the exact frame
    // it sent.
    co_await send.write(head);
    co_await send.write(body);
  }
  // Finishing sends end-of-stream, which lets the dialler's drain end cleanly; the flush waits
  // until that has gone out.
  co_await send.finish();
  co_await send.flush();
  // Keeps the Connection until the dialler closes; releasing every handle earlier would close the
  // connection, as the handle-release test shows.
  co_await conn.closed();
}

// Accepts exactly `connections` connections, each echoed on its own detached task, then returns; a
// failed accept ends it early. Tests wait on it to know every expected connection arrived.
asio::awaitable<void> serve(Endpoint server, int connections) {
  for (int i = 0; i < connections; ++i) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_frames(*conn), asio::detached);
  }
}

// Prefixes a 4-byte big-endian length: a 65,532-byte body becomes a 65,536-byte frame starting 00
// 00 FF FC. Only the low 32 bits of the size are kept.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Holds a relay on loopback and the loop that drives every endpoint; each test builds its own
// listener and diallers against this relay.
class RelayLoopback : public ::testing::Test {
 protected:
  RelayRunner relay_;
  Loop loop_;

  // Waits up to 5 s for the relay to register the listener, so a dial made right after cannot
  // reach the relay before the listener does.
  Endpoint listener(std::vector<std::string> alpns = {std::string(alpn)}) {
    auto ep = Endpoint::bind(loop_.executor(), config_for(relay_.url(), std::move(alpns)));
    EXPECT_TRUE(ep.has_value());
    auto registered = loop_.run(ep->wait_registered(5s));
    EXPECT_TRUE(registered.has_value()) << (registered ? "" : registered.error().display());
    return *ep;
  }
  // No protocol list, so this endpoint only dials.
  Endpoint dialler() { return *Endpoint::bind(loop_.executor(), config_for(relay_.url())); }
};

TEST_F(RelayLoopback, FramesFromEmptyToEightMebibytesComeBackIntact) {
  Endpoint server = listener();
  Endpoint client = dialler();
  auto served = loop_.spawn(serve(server, 1));
  // Empty, tiny, bodies whose framed length falls just below, on and just above 65,536 (65,531 + 4
  // = 65,535 up to 65,537 + 4 = 65,541), one million bytes and 8 MiB.
  const std::vector<std::size_t> sizes = {0, 1, 3, 65'531, 65'532, 65'536, 65'537, 1'000'000, 8u << 20};
  loop_.run(
      [&]() -> asio::awaitable<void> {
        auto conn = co_await client.connect(server.node_id(), std::string(alpn));
        EXPECT_TRUE(conn.has_value()) << conn.error().display();
        EXPECT_EQ(conn->remote_node_id(), server.node_id());
        EXPECT_EQ(conn->alpn(), alpn);
        auto stream = co_await conn->open_bi();
        auto& [send, recv] = *stream;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          // Each frame's pattern is seeded with its index, so the frames differ from one another.
          auto body = pattern(sizes[i], static_cast<std::uint8_t>(i));
          EXPECT_TRUE(co_await send.write(framed(body)));
          EXPECT_TRUE(co_await send.flush());
          // One frame in flight at a time: the echo must be read back whole before the next frame
          // is written.
          auto echoed = co_await read_exactly(recv, 4 + body.size());
          EXPECT_TRUE(echoed == framed(body)) << "frame of " << sizes[i] << " bytes";
        }
        co_await send.finish();
        // After finish, the echo task leaves its loop and finishes its own side, so the drain
        // should find no leftover bytes and a clean end.
        auto rest = co_await drain(recv);
        EXPECT_TRUE(rest.bytes.empty());
        EXPECT_FALSE(rest.error.has_value()) << "stream should end cleanly";
        // Closing lets the server task's wait on closed return.
        co_await conn->close(0, "done");
      }(),
      60s);
  // Waits for the serve task's single accept and rethrows anything it threw.
  served.get();
}

// Writes made on the connection's own strand call straight in and gather
// into shared batches; writes from elsewhere hop over. Either way every byte
// arrives once and in order, and a flush waits for what was written before.
TEST_F(RelayLoopback, ManySmallWritesOnAndOffTheStrandArriveInOrder) {
  Endpoint server = listener();
  Endpoint client = dialler();
  auto served = loop_.spawn(serve(server, 1));
  // Each step runs to completion from the test thread, so the connection and stream exist before
  // any write below.
  auto conn = loop_.run(client.connect(server.node_id(), std::string(alpn)));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto stream = loop_.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value());
  auto& [send, recv] = *stream;

  std::vector<std::uint8_t> expected;
  std::vector<std::vector<std::uint8_t>> frames;
  // 3000 frames: i = 6 gives 70,006 bytes, i = 10 gives 10 and i = 53 gives 0.
  for (int i = 0; i < 3000; ++i) {
    // Sizes from 0 up to past one record, so batches mix small and split writes.
    const std::size_t size = (i % 7 == 6) ? 70'000 + i : static_cast<std::size_t>(i % 53);
    frames.push_back(framed(pattern(size, static_cast<std::uint8_t>(i))));
    // The echo must return this concatenation of every frame as one unbroken run.
    expected.insert(expected.end(), frames.back().begin(), frames.back().end());
  }
  // Returns false at the first failed write; the closing flush reports whether everything written
  // before it went out.
  auto write_range = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
    for (std::size_t i = from; i < to; ++i) {
      if (!co_await send.write(frames[i])) co_return false;
    }
    co_return static_cast<bool>(co_await send.flush());
  };
  // The reader starts before any write and reads exactly the total, so it takes in echoes while
  // writing goes on.
  auto reader = loop_.spawn(read_exactly(recv, expected.size()));
  // First half from the strand, second half from the plain pool.
  auto on_strand = asio::co_spawn(conn->executor(), write_range(0, frames.size() / 2), asio::use_future);
  // The first half must be done before the second starts, so order is checked across the switch
  // between the two paths.
  ASSERT_EQ(on_strand.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_strand.get());
  // loop_.run starts the second half from the loop's pool rather than the strand.
  EXPECT_TRUE(loop_.run(write_range(frames.size() / 2, frames.size()), 30s));
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(reader.get() == expected);
  loop_.run(send.finish());
  // Closing ends the server's wait on closed, so served can complete.
  loop_.run(conn->close(0, "done"));
  served.get();
}

TEST_F(RelayLoopback, CloseCodeAndReasonReachThePeer) {
  Endpoint server = listener();
  Endpoint client = dialler();
  // Drains the stream to its end, then reads once more, and returns both errors. If the drain ends
  // cleanly, value_or yields a connect error whose text cannot match the expected close text.
  auto peer_view = loop_.spawn([&]() -> asio::awaitable<std::pair<TransportError, TransportError>> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    auto& [send, recv] = *stream;
    auto drained = co_await drain(recv);
    auto second = co_await recv.read();
    co_return std::pair{drained.error.value_or(TransportError::connect("no error")), second.error()};
  });
  loop_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    // Not flushed before the close; only the close information the peer sees is checked, not these
    // bytes.
    co_await stream->first.write(std::string_view("hello"));
    co_await conn->close(0, "Shutdown");
    // A read after our own close fails with a local-close error, not with the peer-close text.
    auto after = co_await stream->second.read();
    EXPECT_EQ(after.error().display(), "connection closed locally");
  }());
  auto [first, second] = peer_view.get();
  EXPECT_EQ(first.display(), "connection closed by peer: code 0, reason Shutdown");
  // A read after the stream has already ended still reports the same code and reason.
  EXPECT_EQ(second.display(), "connection closed by peer: code 0, reason Shutdown") << "every later read";
}

TEST_F(RelayLoopback, FlushAfterThePeersCloseReportsBytesThatWentOutAsSent) {
  // The peer reads the bytes and then closes. A flush that reported them
  // failed would make a sender that resends on failure deliver them twice;
  // a write after the close still fails.
  Endpoint server = listener();
  Endpoint client = dialler();
  // Reads exactly the 5 bytes of "event" before closing, so they were received before the close
  // went out.
  auto peer = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    auto got = co_await read_exactly(stream->second, 5);
    co_await conn->close(0, "Shutdown");
    co_return std::string(got.begin(), got.end());
  });
  loop_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    auto wrote = co_await stream->first.write(std::string_view("event"));
    EXPECT_TRUE(wrote);
    // Waits until the peer's close has arrived before flushing.
    auto closed = co_await conn->closed();
    EXPECT_EQ(closed.kind, TransportError::Kind::PeerClosed);
    auto flushed = co_await stream->first.flush();
    EXPECT_TRUE(flushed) << (flushed ? "" : flushed.error().display());
    // A new write after the close fails, and its error kind is PeerClosed.
    auto late = co_await stream->first.write(std::string_view("later"));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().kind, TransportError::Kind::PeerClosed);
    }
  }());
  EXPECT_EQ(peer.get(), "event");
}

TEST_F(RelayLoopback, ReleasingEveryHandleClosesWithCodeZeroAndNoReason) {
  Endpoint server = listener();
  Endpoint client = dialler();
  // Waits for the stream so the dial is complete, then reports how the connection ended.
  auto seen = loop_.spawn([&]() -> asio::awaitable<TransportError> {
    auto conn = co_await server.accept();
    co_await conn->accept_bi();
    co_return co_await conn->closed();
  });
  // This coroutine holds the only connection and stream handles; they are released when it
  // returns, and no close call is made.
  loop_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(std::string_view("x"));
    co_await stream->first.flush();
  }());
  // Expected: PeerClosed with code 0 and an empty reason, although the dialler never called close.
  auto error = seen.get();
  EXPECT_EQ(error.kind, TransportError::Kind::PeerClosed);
  EXPECT_EQ(error.code, 0u);
  EXPECT_EQ(error.reason, "");
}

TEST_F(RelayLoopback, ResetSocketIsConnectionLostOnBothSides) {
  Endpoint server = listener();
  Endpoint client = dialler();
  // Set once the server holds its stream, so the reset below hits an established splice with a
  // stream on both ends.
  std::promise<void> server_ready;
  auto server_side = loop_.spawn([&]() -> asio::awaitable<Drained> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    server_ready.set_value();
    co_return co_await drain(stream->second);
  });
  auto client_side = loop_.spawn([&]() -> asio::awaitable<Drained> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(std::string_view("ping"));
    co_return co_await drain(stream->second);
  });
  server_ready.get_future().wait();
  // Cuts the relay's spliced sockets under both endpoints.
  relay_.relay().reset_splices();
  // Both drains must end with an error, never as a clean end of stream.
  for (auto* side : {&server_side, &client_side}) {
    ASSERT_EQ(side->wait_for(10s), std::future_status::ready);
    auto drained = side->get();
    ASSERT_TRUE(drained.error.has_value()) << "a reset must never look like a clean end";
    EXPECT_EQ(drained.error->display(), "connection lost");
  }
}

TEST_F(RelayLoopback, AbortedPeerIsConnectionLost) {
  Endpoint server = listener();
  Endpoint client = dialler();
  auto server_side = loop_.spawn([&]() -> asio::awaitable<Drained> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    // Aborts right after the stream is accepted, then drains its own stream; both its drain and
    // the client's must report connection lost.
    conn->abort_for_test();
    co_return co_await drain(stream->second);
  });
  // loop_.run blocks until the client's drain ends.
  auto client_side = loop_.run([&]() -> asio::awaitable<Drained> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(std::string_view("ping"));
    co_return co_await drain(stream->second);
  }());
  ASSERT_TRUE(client_side.error.has_value());
  EXPECT_EQ(client_side.error->display(), "connection lost");
  EXPECT_EQ(server_side.get().error->display(), "connection lost");
}

TEST_F(RelayLoopback, DialFailuresAreClearConnectErrors) {
  // The listener accepts only a different protocol, so a dial with alpn reaches it but fails in
  // TLS.
  Endpoint server = listener({"varnel/update/0"});
  Endpoint client = dialler();
  // A fresh key that was never registered with the relay.
  auto unregistered = SecretKey::generate().public_key();
  struct Case {
    const char* name;
    NodeId node;
    std::string alpn;
    std::string expected;
  };
  // A relay refusal names the relay's URL; a protocol mismatch comes back as a TLS handshake
  // alert. Both must be Kind::Connect.
  const std::vector<Case> cases = {
      {"unregistered node", unregistered, std::string(alpn),
       fmt::format("relay {} refused the connection: unknown node", relay_.url().to_string())},
      {"protocol the listener does not accept", server.node_id(), std::string(alpn),
       "handshake failed: tlsv1 alert no application protocol"},
  };
  for (const auto& c : cases) {
    auto result = loop_.run(client.connect(c.node, c.alpn));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, TransportError::Kind::Connect) << c.name;
    EXPECT_EQ(result.error().display(), c.expected) << c.name;
  }
}

TEST_F(RelayLoopback, UnreachableRelayIsAConnectError) {
  // A port that was free a moment ago.
  asio::io_context io;
  // Port 0 lets the system choose a free port; once the probe closes, nothing listens there, so
  // the dial is refused.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  // An address literal, so the failure comes from the TCP connect and not from resolving a name.
  auto url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}", port));
  auto client = *Endpoint::bind(loop_.executor(), config_for(url));
  auto result = loop_.run(client.connect(SecretKey::generate().public_key(), std::string(alpn)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            fmt::format("cannot reach relay {}: Connection refused", url.to_string()));
}

TEST_F(RelayLoopback, RelayNamesGoThroughTheGivenResolver) {
  // The endpoint has no resolver of its own: a name needs the caller's, whose
  // addresses are tried in order and whose error is passed on.
  const auto relay = relay_.url();
  // The real relay's port under a made-up name that only the resolver below answers.
  auto named = *RelayUrl::parse(fmt::format("http://relay.test:{}", relay.port));
  auto server = *Endpoint::bind(loop_.executor(), config_for(relay, {std::string(alpn)}));
  // The listener registers through the plain-address URL.
  ASSERT_TRUE(loop_.run(server.wait_registered(5s)));

  std::vector<std::string> asked;
  auto config = config_for(named);
  config.resolve =
      [&asked](
          std::string host) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    // Records each host asked for. Exactly one call with the bare host is expected, without scheme
    // or port.
    asked.push_back(host);
    // A first address where nothing listens (port of the relay on another
    // loopback address), then the relay's own.
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2"),
                                             asio::ip::make_address("127.0.0.1")};
  };
  auto client = *Endpoint::bind(loop_.executor(), std::move(config));
  auto conn = loop_.run(client.connect(server.node_id(), std::string(alpn)));
  EXPECT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(asked, std::vector<std::string>{"relay.test"});
  if (conn) loop_.run(conn->close(0, "done"));

  struct Case {
    ResolveHost resolve;
    std::string text;
  };
  // A null resolver and one that fails; both must give "cannot resolve relay <url>: <text>", with
  // the resolver's own message as the text.
  const Case cases[] = {
      {nullptr, "no resolver for host names"},
      {[](std::string) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
         co_return std::unexpected(std::string("DNS: no results returned"));
       },
       "DNS: no results returned"},
  };
  for (const auto& c : cases) {
    auto failing = config_for(named);
    failing.resolve = c.resolve;
    // A new endpoint per case, so each uses only its own resolver.
    auto lone = *Endpoint::bind(loop_.executor(), std::move(failing));
    auto result = loop_.run(lone.connect(server.node_id(), std::string(alpn)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              fmt::format("cannot resolve relay {}: {}", named.to_string(), c.text));
  }
}

TEST_F(RelayLoopback, NewerRegistrationOfTheSameNodeTakesOver) {
  // Both endpoints use this key, so both register under the same node id.
  auto key = SecretKey::generate();
  auto with_key = [&] {
    auto config = config_for(relay_.url(), {std::string(alpn)});
    config.secret_key = key;
    config.relay_retry = 30s;  // the replaced one must not win its place back during the test
    auto ep = *Endpoint::bind(loop_.executor(), std::move(config));
    EXPECT_TRUE(loop_.run(ep.wait_registered(5s)));
    return ep;
  };
  Endpoint older = with_key();
  // Registered second, this endpoint takes over the node id at the relay.
  Endpoint newer = with_key();
  // The accept starts before the dial and must complete within 5 s of the connect.
  auto accepted = loop_.spawn(newer.accept());
  Endpoint client = dialler();
  auto conn = loop_.run(client.connect(key.public_key(), std::string(alpn)));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accepted.get().has_value()) << "the newer registration receives the dial";
}

TEST_F(RelayLoopback, ManyConnectionsAtOnce) {
  constexpr int count = 16;
  Endpoint server = listener();
  // Accepts exactly count connections; served completes only when all 16 have arrived.
  auto served = loop_.spawn(serve(server, count));
  std::vector<Endpoint> clients;
  // The vector is filled before any task starts, because the tasks reach it by reference.
  for (int i = 0; i < count; ++i) clients.push_back(dialler());
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) {
    // i is captured by value, so each task uses its own client and body size.
    results.push_back(loop_.spawn([&, i]() -> asio::awaitable<bool> {
      auto conn = co_await clients[static_cast<std::size_t>(i)].connect(server.node_id(), std::string(alpn));
      if (!conn) co_return false;
      auto stream = co_await conn->open_bi();
      // Sizes from 100,000 to 100,015 bytes, one per connection.
      auto body = pattern(100'000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
      co_await stream->first.write(framed(body));
      auto echoed = co_await read_exactly(stream->second, 4 + body.size());
      co_await conn->close(0, "");
      co_return echoed == framed(body);
    }));
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(results[static_cast<std::size_t>(i)].wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(results[static_cast<std::size_t>(i)].get()) << "connection " << i;
  }
  served.get();
  // Once every dial has completed, the relay must report zero pending.
  EXPECT_EQ(relay_.relay().stats().pending, 0u);
}

TEST_F(RelayLoopback, AbandonedReadLosesNoBytes) {
  using namespace asio::experimental::awaitable_operators;
  Endpoint server = listener();
  Endpoint client = dialler();
  // Set once the client's first read has lost the race; only then does the server write.
  std::promise<void> first_read_abandoned;
  auto sent = loop_.spawn([&]() -> asio::awaitable<void> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    first_read_abandoned.get_future().wait();
    co_await stream->first.write(std::string_view("after the race"));
    co_await stream->first.finish();
    co_await conn->closed();
  });
  auto got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(std::string_view("open"));
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The || operator cancels whichever side loses. With nothing sent yet, the 50 ms timer wins,
    // at index 1.
    auto raced = co_await (stream->second.read() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u) << "nothing was sent yet";
    first_read_abandoned.set_value();
    // Must deliver every byte sent later: the cancelled read must not have taken any.
    auto rest = co_await drain(stream->second);
    co_await conn->close(0, "");
    co_return std::string(rest.bytes.begin(), rest.bytes.end());
  }());
  EXPECT_EQ(got, "after the race");
  sent.get();
}

TEST_F(RelayLoopback, KeepAliveHoldsAnIdleConnectionOpen) {
  // Keep-alives every 100 ms, and a connection idle for 300 ms is dropped.
  auto fast = [&](std::vector<std::string> alpns) {
    auto config = config_for(relay_.url(), std::move(alpns));
    config.limits.keep_alive = 100ms;
    config.limits.idle = 300ms;
    return *Endpoint::bind(loop_.executor(), std::move(config));
  };
  Endpoint server = fast({std::string(alpn)});
  ASSERT_TRUE(loop_.run(server.wait_registered(5s)));
  // An empty protocol list, so the client only dials.
  Endpoint client = fast({});
  auto server_side = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    auto all = co_await drain(stream->second);
    // The bytes received, with "|" and the error text appended if the stream ended with an error,
    // so a dropped connection cannot compare equal to "ab".
    co_return std::string(all.bytes.begin(), all.bytes.end()) + (all.error ? "|" + all.error->display() : "");
  });
  loop_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(server.node_id(), std::string(alpn));
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(std::string_view("a"));
    // The sleep passes the idle limit with no data sent, so only keep-alives can hold the
    // connection open.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1200ms);  // four idle limits
    co_await timer.async_wait(asio::use_awaitable);
    co_await stream->first.write(std::string_view("b"));
    co_await stream->first.finish();
    co_await stream->first.flush();
    // Waits until the server, done reading, releases its connection.
    co_await conn->closed();
  }());
  EXPECT_EQ(server_side.get(), "ab");
}

}  // namespace
}  // namespace va::transport
