// Events per second from the agent to a server node through the real
// transport and relay on loopback:
//  - SchedulerToServer: calculated items run by the real scheduler inside
//    the client connect loop (the scheduler starts at most 1000 runs per
//    1 s tick, which caps this path);
//  - SessionToServer: events put straight into the session's event channel,
//    which measures the session, the framing and the transport alone.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <filesystem>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

struct Rig {
  transport::testing::RelayRunner relay;
  transport::testing::Loop loop;
  async::Runtime runtime{4};
  testing::FakeServer server{loop.executor(), relay.url()};
  std::filesystem::path cache_dir =
      std::filesystem::temp_directory_path() / ("va-bench-" + std::to_string(::getpid()));
  transport::Endpoint endpoint;
  async::ShutdownSignal signal = async::ShutdownSignal::create();

  Rig() {
    transport::EndpointConfig config;
    config.relays.push_back(relay.url());
    endpoint = *transport::Endpoint::bind(runtime.executor(), config);
  }
  ~Rig() { std::filesystem::remove_all(cache_dir); }
};

void SchedulerToServer(benchmark::State& state) {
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
  auto peer = rig.server.accept();
  if (!peer) {
    state.SkipWithError("no connection");
    return;
  }
  for (int i = 0; i < items; ++i) {
    peer->send({std::nullopt, msg::ScheduleItem{ItemId::item(i),
                                                SourceType::Calculated,
                                                Object::from_pairs({{Text("expr"), Value::from_string("1")}}),
                                                {},
                                                1}});
  }
  std::this_thread::sleep_for(3s);  // every item has started running
  double rate = 0;
  for (auto _ : state) {
    auto before = peer->count();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    auto after = peer->count();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    rate = static_cast<double>(after - before) / secs;
  }
  state.counters["events_per_second"] = rate;
  rig.signal.sender.send(true);
  done.wait_for(20s);
}
BENCHMARK(SchedulerToServer)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

asio::awaitable<void> session_only(Rig& rig, ClientContext& context, async::ShutdownReceiver shutdown) {
  co_await run_session(rig.endpoint, rig.server.node_id(), context, std::move(shutdown));
}

void SessionToServer(benchmark::State& state) {
  const std::size_t events = static_cast<std::size_t>(state.range(0));
  Rig rig;
  auto [events_tx, events_rx] = async::channel<Event>();
  ClientContext context =
      ClientContext::create("bench", SchedulerHandle(async::channel<SchedulerCommand>().first),
                            std::move(events_rx), rig.cache_dir);
  auto done = asio::co_spawn(rig.runtime.executor(), session_only(rig, context, rig.signal.receiver),
                             asio::use_future);
  auto peer = rig.server.accept();
  if (!peer || !peer->next_of<msg::AgentAnnounce>()) {
    state.SkipWithError("no session");
    return;
  }
  double rate = 0;
  for (auto _ : state) {
    auto before = peer->count();
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < events; ++i) {
      (void)events_tx.send(ValueEvent{ItemId::item(static_cast<int64_t>(i % 1000)), std::nullopt,
                                      DateTime::now(), Value::from_i64(static_cast<int64_t>(i)),
                                      std::nullopt});
    }
    // Pings and the like also count; wait for at least every event.
    while (peer->count() < before + events) std::this_thread::sleep_for(1ms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    rate = static_cast<double>(events) / secs;
  }
  state.counters["events_per_second"] = rate;
  rig.signal.sender.send(true);
  done.wait_for(20s);
}
BENCHMARK(SessionToServer)->Arg(50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace va::session
