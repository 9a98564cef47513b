// Throughput through the relay and connection set-up time, on loopback.
//   relay_bench --benchmark_filter=.   (figures in bytes/s and time per set-up)
#include <benchmark/benchmark.h>

#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
// The ALPN the server binds with and the client dials; a connect only reaches the sink when the
// two match.
const std::string alpn = "varnel/agent/0";

// Reads `per_round` bytes, then writes one byte, for as long as the dialler
// keeps the stream open.
asio::awaitable<void> answer_rounds(Connection conn, std::size_t per_round) {
  // Only one bidirectional stream is served per connection; a failed accept ends this coroutine
  // and leaves the connection to its owner.
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await stream->second.read();
    // An error and the end of the stream both end the answering.
    if (!chunk || !*chunk) co_return;
    got += (*chunk)->size();
    // A chunk may cover several rounds or only part of one. With per_round 1, a 3-byte chunk sends
    // three replies. With per_round 65536, four 16384-byte reads send one reply and leave nothing
    // carried over.
    while (got >= per_round) {
      got -= per_round;
      co_await stream->first.write(std::string_view("k"));
    }
  }
}

// Spawns each accepted connection detached, so a slow connection never holds up the next accept.
// It stops once accept fails.
asio::awaitable<void> sink(Endpoint server, std::size_t per_round) {
  for (;;) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer_rounds(*conn, per_round), asio::detached);
  }
}

struct Setup {
  RelayRunner relay;
  Loop loop{4};
  Endpoint server;
  Endpoint client;
  explicit Setup(std::size_t per_round) {
    server = *Endpoint::bind(loop.executor(), config_for(relay.url(), {alpn}));
    // The client binds only after the server is registered with the relay, so a dial by node id
    // can find it. The client gets no ALPN list because it only dials.
    loop.run(server.wait_registered(5s));
    client = *Endpoint::bind(loop.executor(), config_for(relay.url()));
    asio::co_spawn(loop.io(), sink(server, per_round), asio::detached);
  }
  ~Setup() { loop.run(server.close()); }
};

void BM_ConnectionSetupThroughRelay(benchmark::State& state) {
  // With per_round 1, the single "x" below is answered at once.
  Setup setup(1);
  for (auto _ : state) {
    // Each iteration times a full connect, one-byte round trip and close. A failed connect throws,
    // so no failure is timed as a set-up.
    setup.loop.run([&]() -> asio::awaitable<void> {
      auto conn = co_await setup.client.connect(setup.server.node_id(), alpn);
      if (!conn) throw std::runtime_error(conn.error().display());
      auto stream = co_await conn->open_bi();
      co_await stream->first.write(std::string_view("x"));
      co_await stream->second.read();  // the first byte back: the session is usable
      co_await conn->close(0, "");
    });
  }
}
// Real time, since the work runs on the loop's threads rather than on the benchmark's.
BENCHMARK(BM_ConnectionSetupThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkThroughRelay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // per_round equals the payload size, so the server answers one byte per whole payload.
  Setup setup(size);
  auto payload = pattern(size);
  // The whole timing loop runs in one coroutine on one connection, so the connection set-up is not
  // counted.
  setup.loop.run(
      [&]() -> asio::awaitable<void> {
        auto conn = co_await setup.client.connect(setup.server.node_id(), alpn);
        auto stream = co_await conn->open_bi();
        auto& [send, recv] = *stream;
        for (auto _ : state) {
          co_await send.write(payload);
          co_await send.flush();
          co_await recv.read(1);  // the server has read it all
        }
        co_await conn->close(0, "");
      },
      600s);
  // For example, the 8 MiB case run for 20 iterations reports 20 × 8388608 = 167772160 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BulkThroughRelay)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace va::transport
