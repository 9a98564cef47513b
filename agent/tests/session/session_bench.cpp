// Events per second from the agent to a server node through the real
// transport and relay on loopback:
//  - SchedulerToServer: calculated items run by the real scheduler inside
//    the client connect loop (the scheduler starts at most 1000 runs per
//    1 s tick, which caps this path);
//  - SessionToServer: events put straight into the session's event channel,
//    which measures the session, the framing and the transport alone;
//  - OpenSslClientReference, its reference in the same run: a plain OpenSSL
//    client writing messages of an event's encoded size, each in its own
//    TLS write, to a TLS server on loopback.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <filesystem>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "transport/src/transport/tls.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

// The shared setup of every benchmark: a relay, a fake server node on its own loop, a four-thread
// runtime for the agent side and an endpoint bound to the relay. Members are built in declaration
// order, so `server` is made after the relay and loop it takes its URL and executor from.
struct Rig {
  transport::testing::RelayRunner relay;
  transport::testing::Loop loop;
  async::Runtime runtime{4};
  testing::FakeServer server{loop.executor(), relay.url()};
  // Named by process id, so concurrent benchmark processes get separate caches; the destructor
  // removes it.
  std::filesystem::path cache_dir =
      std::filesystem::temp_directory_path() / ("va-bench-" + std::to_string(::getpid()));
  transport::Endpoint endpoint;
  async::ShutdownSignal signal = async::ShutdownSignal::create();

  Rig() {
    transport::EndpointConfig config;
    config.relays.push_back(relay.url());
    // Bound in the constructor body because the config must first list the relay's URL.
    endpoint = *transport::Endpoint::bind(runtime.executor(), config);
  }
  ~Rig() { std::filesystem::remove_all(cache_dir); }
};

void SchedulerToServer(benchmark::State& state) {
  // The number of scheduled items, 1000 or 5000 as registered below.
  const int items = static_cast<int>(state.range(0));
  Rig rig;
  ClientOptions options;
  options.cache_dir = rig.cache_dir;
  options.log_cleanup = false;
  options.kinds = agent::agent_kinds();
  auto done =
      asio::co_spawn(rig.runtime.executor(),
                     run_client(rig.endpoint, rig.server.node_id(), "bench", rig.signal.receiver, options),
                     asio::use_future);
  // Waits for the client loop's connection; without one the benchmark is reported as skipped.
  auto peer = rig.server.accept();
  if (!peer) {
    state.SkipWithError("no connection");
    return;
  }
  for (int i = 0; i < items; ++i) {
    // Each item is a calculated source of the constant "1" with a 1 s interval (the last field),
    // so N items ask for N runs a second; with 5000 items the tick cap leaves the rate near 1000
    // rather than 5000.
    peer->send({std::nullopt, msg::ScheduleItem{ItemId::item(i),
                                                SourceType::Calculated,
                                                Object::from_pairs({{Text("expr"), Value::from_string("1")}}),
                                                {},
                                                1}});
  }
  // The count starts only after this warm-up, so the first ticks' partial batches of runs stay out
  // of the rate.
  std::this_thread::sleep_for(3s);  // every item has started running
  double rate = 0;
  for (auto _ : state) {
    // `count()` takes in every packet the server received, pings included, so the rate covers all
    // of them.
    auto before = peer->count();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    auto after = peer->count();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Manual time: the iteration's span is the measured window, not the benchmark's own timing.
    state.SetIterationTime(secs);
    rate = static_cast<double>(after - before) / secs;
  }
  state.counters["events_per_second"] = rate;
  // Setting the signal lets run_client end; its wait is bounded so the Rig can still be torn down
  // if it hangs.
  rig.signal.sender.send(true);
  done.wait_for(20s);
}
BENCHMARK(SchedulerToServer)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Wraps run_session so that co_spawn with use_future yields a future<void>, discarding the
// session's result.
asio::awaitable<void> session_only(Rig& rig, ClientContext& context, async::ShutdownReceiver shutdown) {
  co_await run_session(rig.endpoint, rig.server.node_id(), context, std::move(shutdown));
}

void SessionToServer(benchmark::State& state) {
  const std::size_t events = static_cast<std::size_t>(state.range(0));
  Rig rig;
  // Events reach the session only through `events_tx`; the scheduler handle's channel has its
  // receiving end dropped at once, so no scheduler answers.
  auto [events_tx, events_rx] = async::channel<Event>();
  ClientContext context =
      ClientContext::create("bench", SchedulerHandle(async::channel<SchedulerCommand>().first),
                            std::move(events_rx), rig.cache_dir);
  auto done = asio::co_spawn(rig.runtime.executor(), session_only(rig, context, rig.signal.receiver),
                             asio::use_future);
  auto peer = rig.server.accept();
  // Counting starts after the announce, so it is not taken for an event.
  if (!peer || !peer->next_of<msg::AgentAnnounce>()) {
    state.SkipWithError("no session");
    return;
  }
  double rate = 0;
  for (auto _ : state) {
    auto before = peer->count();
    auto t0 = std::chrono::steady_clock::now();
    // Origins cycle through items 0 to 999; the send's result is ignored.
    for (std::size_t i = 0; i < events; ++i) {
      (void)events_tx.send(ValueEvent{ItemId::item(static_cast<int64_t>(i % 1000)), std::nullopt,
                                      DateTime::now(), Value::from_i64(static_cast<int64_t>(i)),
                                      std::nullopt});
    }
    // Pings and the like also count; wait for at least every event.
    while (peer->count() < before + events) std::this_thread::sleep_for(1ms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    // The rate uses the event count, not the packet difference, so pings the loop above waits
    // through do not raise it.
    rate = static_cast<double>(events) / secs;
  }
  // `rate` is overwritten each iteration, so the counter reports the last of the three.
  state.counters["events_per_second"] = rate;
  rig.signal.sender.send(true);
  done.wait_for(20s);
}
BENCHMARK(SessionToServer)->Arg(50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference's server side: counts the bytes it reads.
asio::awaitable<void> count_bytes(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                  std::atomic<std::size_t>& got) {
  // Accepts one connection only, then reads until the stream fails, which the client's close at
  // the end brings about.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    std::error_code ec;
    auto n =
        co_await tls.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    got += n;
  }
}

void OpenSslClientReference(benchmark::State& state) {
  const std::size_t messages = static_cast<std::size_t>(state.range(0));
  // As many bytes as a framed value event of the benchmark above.
  auto encoded = wire::encode_packet(
      {std::nullopt, msg::Event{ValueEvent{ItemId::item(999), std::nullopt, DateTime::now(),
                                           Value::from_i64(49999), std::nullopt}}});
  if (!encoded) {
    state.SkipWithError("cannot encode the event");
    return;
  }
  // Adds 4 bytes for the frame's length prefix, so each TLS write matches one framed packet.
  const std::size_t message_size = encoded->size() + 4;
  state.counters["message_bytes"] = static_cast<double>(message_size);
  // Both contexts get fresh keys and the same ALPN, so the handshake can agree on it.
  const std::string alpn = "varnel/agent/0";
  auto server_key = transport::SecretKey::generate();
  auto client_key = transport::SecretKey::generate();
  auto server_tls = transport::make_tls_contexts(server_key, {alpn});
  auto client_tls = transport::make_tls_contexts(client_key, {alpn});
  if (!server_tls || !client_tls) {
    state.SkipWithError("no TLS contexts");
    return;
  }
  transport::testing::Loop loop{1};
  // Port 0 lets the system choose; the client connects to the chosen `local_endpoint()`.
  asio::ip::tcp::acceptor acceptor(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<std::size_t> got{0};
  asio::co_spawn(loop.io(), count_bytes(acceptor, *server_tls->server, got), asio::detached);

  // Only blocking calls are made on this context, from the benchmark thread, so it is never run.
  asio::io_context client_io;
  asio::ssl::stream<asio::ip::tcp::socket> client(client_io, *client_tls->client);
  client.next_layer().connect(acceptor.local_endpoint());
  // Without Nagle's delay each small write leaves at once, as one event per TLS write intends.
  client.next_layer().set_option(asio::ip::tcp::no_delay(true));
  // Set on the native handle before the handshake so it checks the server's key and offers the
  // ALPN.
  transport::prepare_client(client.native_handle(), server_key.public_key(), alpn);
  std::error_code ec;
  client.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::vector<std::uint8_t> message(message_size, 0x5a);
  double rate = 0;
  for (auto _ : state) {
    // `got` accumulates across iterations, so each one waits for its own bytes above the earlier
    // total.
    const std::size_t before = got;
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < messages; ++i) asio::write(client, asio::buffer(message));
    while (got < before + messages * message_size) std::this_thread::sleep_for(1ms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    rate = static_cast<double>(messages) / secs;
  }
  state.counters["events_per_second"] = rate;
  // Closing the socket ends the server's read loop through its error path.
  client.next_layer().close();
}
BENCHMARK(OpenSslClientReference)->Arg(50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace va::session
