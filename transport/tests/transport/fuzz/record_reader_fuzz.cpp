// libFuzzer target for the record reader: what a peer sends inside TLS on a
// real connection over loopback. The stream bytes the reader hands out, and
// how the connection ends, are what a plain walk over the records finds by
// the layer's rules (connection.hpp), whatever pieces the bytes arrive in;
// and what our side sends back is a walk of well-formed records whose ACKs
// never count more than arrived.
//
// Input: byte 0 is not stream: it picks how the peer writes the rest (whole,
// or in pieces of random sizes, each its own TLS write). The rest is what the
// peer sends once our side holds its stream; it then ends its sending side
// without close_notify, and reads until our side is gone. Our side never
// writes stream bytes, so the only ACK the peer may send is of 0 bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "core/tests/support/fuzz_check.hpp"
#include "transport/src/transport/endpoint.hpp"
#include "transport/src/transport/tls.hpp"

namespace {

using va::fuzz::fail;
using va::transport::TransportError;
namespace record = va::transport::record;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string alpn = "varnel/agent/0";

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// What the stream must deliver, and how it ends: cleanly after `data` (a
// FIN), or with `error`.
struct Expected {
  std::vector<std::uint8_t> data;
  bool fin = false;
  std::optional<TransportError> error;
};

// The plain walk: records in order until one breaks the rules, closes the
// connection, or is cut short by the end of the stream (the bytes of a DATA
// record that did arrive count).
Expected walk(std::span<const std::uint8_t> stream) {
  Expected out;
  std::size_t at = 0;
  for (;;) {
    if (stream.size() - at < 5) {
      out.error = TransportError::lost();
      return out;
    }
    const std::uint8_t type = stream[at];
    const std::uint32_t len = be32(stream.data() + at + 1);
    const char* violated = nullptr;
    switch (type) {
      case record::data:
        if (len == 0 || len > record::max_data) violated = "bad DATA record length";
        break;
      case record::fin:
      case record::ping:
      case record::pong:
        if (len != 0) violated = "non-empty control record";
        break;
      case record::close:
        if (len < 8 || len > 8 + record::max_reason) violated = "bad CLOSE record length";
        break;
      case record::ack:
        if (len != 8) violated = "bad ACK record length";
        break;
      default: violated = "unknown record type";
    }
    if (!violated && type == record::data && out.fin) violated = "DATA after end of stream";
    if (violated) {
      out.error = TransportError::protocol(violated);
      return out;
    }
    at += 5;
    const std::size_t arrived = std::min<std::size_t>(len, stream.size() - at);
    const auto payload = stream.subspan(at, arrived);
    if (type == record::data) out.data.insert(out.data.end(), payload.begin(), payload.end());
    if (arrived < len) {
      out.error = TransportError::lost();
      return out;
    }
    at += len;
    switch (type) {
      case record::fin: out.fin = true; break;
      case record::close:
        out.error = TransportError::peer_closed(be64(payload.data()),
                                                std::string(payload.begin() + 8, payload.end()));
        return out;
      case record::ack:
        if (be64(payload.data()) != 0) {
          out.error = TransportError::protocol("ACK outside the bytes sent");
          return out;
        }
        break;
      default: break;
    }
  }
}

// Our side's answer: whole records of known types and lengths (the last may
// be cut by the socket's end), ACK counts that never fall and never pass the
// stream bytes that arrived.
void check_answer(const std::vector<std::uint8_t>& answer, std::size_t arrived) {
  std::size_t at = 0;
  std::uint64_t last_ack = 0;
  while (answer.size() - at >= 5) {
    const std::uint8_t type = answer[at];
    const std::uint32_t len = be32(answer.data() + at + 1);
    at += 5;
    bool ok = false;
    switch (type) {
      case record::pong:
      case record::ping: ok = len == 0; break;
      case record::ack: ok = len == 8; break;
      case record::close: ok = len >= 8 && len <= 8 + record::max_reason; break;
      default: break;
    }
    if (!ok) fail("our side sent a record the layer does not allow");
    if (answer.size() - at < len) return;
    if (type == record::ack) {
      const std::uint64_t count = be64(answer.data() + at);
      if (count < last_ack) fail("an ACK below an earlier one");
      if (count > arrived) fail("an ACK of more stream bytes than arrived");
      last_ack = count;
    }
    at += len;
  }
}

struct World {
  asio::io_context io;
  va::transport::SecretKey key = va::transport::SecretKey::generate();
  va::transport::TlsContexts contexts;
  va::transport::Endpoint client;
  tcp::acceptor acceptor{io};

  World() {
    auto made = va::transport::make_tls_contexts(key, {alpn});
    if (!made) fail("no TLS contexts");
    contexts = std::move(*made);
    auto bound = va::transport::Endpoint::bind(io.get_executor(), {});
    if (!bound) fail("no endpoint");
    client = std::move(*bound);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
  }
};

struct Run {
  std::span<const std::uint8_t> stream;
  std::uint8_t control = 0;
  bool opened = false;  // our side holds its stream
  bool peer_done = false;
  bool ours_done = false;
  std::vector<std::uint8_t> delivered;
  std::optional<TransportError> error;
  std::vector<std::uint8_t> answer;
};

asio::awaitable<void> peer(World& world, Run& run, asio::steady_timer& go) {
  auto [aec, socket] = co_await world.acceptor.async_accept(use_tuple);
  if (aec) fail("accept failed");
  // Small writes leave at once, as our side's do (no wait on a delayed ACK).
  socket.set_option(tcp::no_delay(true));
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *world.contexts.server);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) fail("the peer's handshake failed");
  // Not before our side holds its stream: a record that ends the connection
  // must not beat open_bi.
  if (!run.opened) co_await go.async_wait(use_tuple);
  std::size_t at = 0;
  std::uint32_t rng = run.control >> 2 | 1u;
  static constexpr std::array<std::size_t, 4> kLargest{0, 7, 300, 20'000};  // 0: whole
  const std::size_t largest = kLargest[run.control & 3];
  while (at < run.stream.size()) {
    rng = rng * 1103515245u + 12345u;
    const std::size_t piece =
        largest ? std::min(run.stream.size() - at, 1 + (rng >> 8) % largest) : run.stream.size();
    auto [wec, n] = co_await asio::async_write(tls, asio::buffer(run.stream.data() + at, piece), use_tuple);
    if (wec) break;  // our side ended the connection already
    at += piece;
  }
  std::error_code ignored;
  tls.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(buffer), use_tuple);
    run.answer.insert(run.answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (rec) break;
  }
  run.peer_done = true;
}

asio::awaitable<void> ours(World& world, Run& run, asio::steady_timer& go) {
  {
    auto conn =
        co_await world.client.connect_direct(world.acceptor.local_endpoint(), world.key.public_key(), alpn);
    if (!conn) fail("connect failed");
    auto stream = co_await conn->open_bi();
    if (!stream) fail("open_bi failed");
    run.opened = true;
    go.cancel();
    for (;;) {
      auto chunk = co_await stream->second.read();
      if (!chunk) {
        run.error = chunk.error();
        break;
      }
      if (!*chunk) break;
      run.delivered.insert(run.delivered.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }  // the last handles go: the connection closes
  run.ours_done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static World world;
  Run run;
  run.control = data[0];
  run.stream = std::span(data + 1, size - 1);
  const Expected expected = walk(run.stream);

  asio::steady_timer go(world.io);
  go.expires_at(asio::steady_timer::time_point::max());
  world.io.restart();
  asio::co_spawn(world.io, peer(world, run, go), asio::detached);
  asio::co_spawn(world.io, ours(world, run, go), asio::detached);
  while (!(run.peer_done && run.ours_done)) world.io.run_one();
  world.io.poll();

  if (run.delivered != expected.data) fail("stream bytes unlike the records'");
  if (expected.fin) {
    if (run.error) fail("a stream that ended with FIN failed", run.error->display());
  } else {
    if (!run.error) fail("a stream that ended without FIN ended cleanly");
    if (*run.error != *expected.error) fail("an end unlike the records'", run.error->display());
  }
  check_answer(run.answer, expected.data.size());
  return 0;
}
