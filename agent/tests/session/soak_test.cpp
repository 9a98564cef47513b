// Soak run of the client connect loop against a server node behind a real
// relay: many calculated items at short intervals while the server's
// connection is dropped and restored again and again (alternately closed by
// the server and cut at the relay). At the end the figures are printed:
// events produced by the scheduler, received by the server (and how many
// twice), left in the cache, and lost. None may be lost: the agent keeps
// what it wrote until the server's transport acknowledges it and caches the
// rest. An event whose acknowledgement was lost with a connection comes
// again; the test bounds those by what can wait for an acknowledgement when
// a connection breaks.
//
// Duration and load: VA_SOAK_SECONDS (default 180), VA_SOAK_ITEMS (200).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

Object expr_args(const std::string& expr) {
  return Object::from_pairs({{Text("expr"), Value::from_string(expr)}});
}

TEST(Soak, EventsSurviveRepeatedConnectionLoss) {
  const int seconds = env_int("VA_SOAK_SECONDS", 180);
  const int items = env_int("VA_SOAK_ITEMS", 200);
  log::ScopedCapture capture{log::Level::Info};

  transport::testing::RelayRunner relay;
  transport::testing::Loop loop;
  async::Runtime runtime{4};
  testing::FakeServer server(loop.executor(), relay.url());
  auto cache_dir = std::filesystem::temp_directory_path() / ("va-soak-" + std::to_string(::getpid()));
  std::filesystem::remove_all(cache_dir);

  transport::EndpointConfig config;
  config.relays.push_back(relay.url());
  auto endpoint = *transport::Endpoint::bind(runtime.executor(), config);
  auto signal = async::ShutdownSignal::create();
  std::optional<SchedulerHandle> scheduler;
  std::mutex scheduler_mutex;
  ClientOptions options;
  options.cache_dir = cache_dir;
  options.log_cleanup = false;
  options.kinds = agent::agent_kinds();
  options.on_scheduler = [&](const SchedulerHandle& h) {
    std::lock_guard lock(scheduler_mutex);
    scheduler = h;
  };
  auto done = asio::co_spawn(runtime.executor(),
                             run_client(endpoint, server.node_id(), "soak-agent", signal.receiver, options),
                             asio::use_future);

  std::vector<std::unique_ptr<testing::Peer>> peers;
  peers.push_back(server.accept());
  ASSERT_TRUE(peers.back());
  for (int i = 0; i < items; ++i) {
    peers.back()->send(
        {std::nullopt,
         msg::ScheduleItem{ItemId::item(i), SourceType::Calculated, expr_args(std::to_string(i)), {}, 1}});
  }

  // Drop the connection every ~20 s, alternating a clean close by the server
  // and a cut at the relay; each time wait for the agent to come back.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  int drops = 0;
  while (std::chrono::steady_clock::now() + 25s < until) {
    std::this_thread::sleep_for(20s);
    if (drops % 2 == 0) {
      peers.back()->close();
    } else {
      relay.relay().reset_splices();
    }
    ++drops;
    peers.push_back(server.accept(30s));
    ASSERT_TRUE(peers.back()) << "the agent did not come back after drop " << drops;
  }
  std::this_thread::sleep_for(until - std::chrono::steady_clock::now());

  // Stop the items, let the last runs finish, and read the scheduler's count.
  for (int i = 0; i < items; ++i) peers.back()->send({std::nullopt, msg::UnscheduleItem{ItemId::item(i)}});
  std::this_thread::sleep_for(3s);
  auto [stats_tx, stats_rx] = async::oneshot<SchedulerStats>();
  {
    std::lock_guard lock(scheduler_mutex);
    ASSERT_TRUE(scheduler);
    scheduler->send(command::GetStats{std::move(stats_tx)});
  }
  auto stats = asio::co_spawn(runtime.executor(), stats_rx.recv(), asio::use_future).get();
  ASSERT_TRUE(stats);
  std::this_thread::sleep_for(1s);
  signal.sender.send(true);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);

  // What the server got: every Expr event is (item, run time).
  std::set<std::pair<int64_t, DateTime>> unique;
  std::size_t received = 0;
  for (auto& peer : peers) {
    for (auto& p : peer->all()) {
      auto* e = std::get_if<msg::Event>(&p.payload);
      if (!e) continue;
      auto* expr = e->event.get_if<ExprEvent>();
      if (!expr) continue;
      ++received;
      unique.emplace(expr->origin_id.id, expr->timestamp);
    }
  }
  // Left in the cache: those the server had not acknowledged when the agent
  // stopped (some of which may have arrived all the same).
  std::size_t cached = 0;
  std::set<std::pair<int64_t, DateTime>> accounted = unique;
  {
    std::ifstream in(cache_dir / "events.cache");
    std::string line;
    while (std::getline(in, line)) {
      auto packet = client::decode_cache_line(line);
      if (!packet || !*packet) continue;
      const auto* e = std::get_if<msg::Event>(&(**packet).payload);
      const auto* expr = e ? e->event.get_if<ExprEvent>() : nullptr;
      if (!expr) continue;
      ++cached;
      accounted.emplace(expr->origin_id.id, expr->timestamp);
    }
  }
  const std::size_t produced = stats->completed_runs;
  const std::size_t duplicates = received - unique.size();
  const long long lost = static_cast<long long>(produced) - static_cast<long long>(accounted.size());
  const double rate = static_cast<double>(produced) / seconds;
  // What may be written and not yet acknowledged when a connection breaks:
  // well under a second's worth of events.
  const auto bound = static_cast<std::size_t>(drops * (rate * 1.0 + 10));
  std::printf(
      "soak: %d s, %d items, %d drops; produced %zu (%.0f/s), received %zu (unique %zu, duplicates %zu), "
      "left in cache %zu, lost %lld, resend failures %zu (duplicates bound %zu)\n",
      seconds, items, drops, produced, rate, received, unique.size(), duplicates, cached, lost,
      capture.sink().count_containing("Failed to send cached event"), bound);
  EXPECT_GE(drops, 1);
  EXPECT_GE(lost, 0) << "the server got events the scheduler never produced";
  EXPECT_EQ(lost, 0);
  if (capture.sink().count_containing("Failed to send cached event") == 0) {
    EXPECT_LE(duplicates, bound) << "only events whose acknowledgement was lost come twice";
  }
  std::filesystem::remove_all(cache_dir);
}

}  // namespace
}  // namespace va::session
