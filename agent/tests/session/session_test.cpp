// The client connect loop and its sessions against a server node reached
// through a real relay on loopback, with the real scheduler: announce,
// pings both ways, dispatch and replies, test runs, events of a calculated
// item, the event cache across a lost connection, and the shutdown close.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "collector/src/agent_info/agent_info.hpp"
#include "collector/src/events/queued_events.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/codec/base64.hpp"
#include "core/src/expr/expr.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "protocol/tests/wire/whole_floats.hpp"
#include "script/tests/support/runner_end.hpp"  // the Lua items' script thread ends first
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
using testing::args;
using testing::FakeServer;
using testing::Peer;
namespace msg = wire::msg;

std::filesystem::path temp_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

HostInfo fixed_host() {
  HostInfo host;
  host.hostname = "probe-7";
  host.os_version = "Test OS 1";
  host.cpu_arch = "x86_64";
  host.interfaces = {{"lo", {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}},
                     {"eth0", {asio::ip::make_address("10.1.2.3"), asio::ip::make_address("fe80::7")}}};
  return host;
}

int64_t millis(const DateTime& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.to_time_point().time_since_epoch()).count();
}

const ExprEvent* expr_of(const wire::Packet& p) {
  auto* e = std::get_if<msg::Event>(&p.payload);
  return e ? e->event.get_if<ExprEvent>() : nullptr;
}

class ClientLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_dir_ = temp_dir("va-session");
    server_ = std::make_unique<FakeServer>(loop_.executor(), relay_.url());
    transport::EndpointConfig config;
    config.relays.push_back(relay_.url());
    endpoint_ = *transport::Endpoint::bind(runtime_.executor(), config);
  }
  void TearDown() override {
    stop();
    server_.reset();
    std::filesystem::remove_all(cache_dir_);
  }

  void start(std::chrono::steady_clock::duration reconnect = 1s) {
    ClientOptions options;
    options.cache_dir = cache_dir_;
    options.reconnect_delay = reconnect;
    options.log_cleanup = false;
    options.kinds = agent::agent_kinds();
    options.session.host_info = fixed_host;
    options.on_scheduler = [this](const SchedulerHandle& h) {
      std::lock_guard lock(scheduler_mutex_);
      scheduler_ = h;
    };
    done_ =
        asio::co_spawn(runtime_.executor(),
                       run_client(endpoint_, server_->node_id(), "agent-uuid-1", signal_.receiver, options),
                       asio::use_future);
  }
  // Sets the shutdown signal and waits for the loop to end.
  bool stop() {
    if (!done_.valid()) return true;
    signal_.sender.send(true);
    bool ended = done_.wait_for(15s) == std::future_status::ready;
    if (ended) done_.get();
    return ended;
  }
  std::filesystem::path cache_file() const { return cache_dir_ / "events.cache"; }
  std::optional<SchedulerStats> scheduler_stats() {
    auto [tx, rx] = async::oneshot<SchedulerStats>();
    {
      std::lock_guard lock(scheduler_mutex_);
      if (!scheduler_) return std::nullopt;
      scheduler_->send(command::GetStats{std::move(tx)});
    }
    auto got = asio::co_spawn(runtime_.executor(), rx.recv(), asio::use_future).get();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  log::ScopedCapture capture_{log::Level::Debug};
  transport::testing::RelayRunner relay_;
  transport::testing::Loop loop_;
  async::Runtime runtime_{4};
  std::filesystem::path cache_dir_;
  std::unique_ptr<FakeServer> server_;
  transport::Endpoint endpoint_;
  async::ShutdownSignal signal_ = async::ShutdownSignal::create();
  std::future<void> done_;
  std::mutex scheduler_mutex_;
  std::optional<SchedulerHandle> scheduler_;
};

TEST_F(ClientLoop, AnnouncesPingsAndAnswersTheServer) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);

  auto first = peer->next(nullptr);
  ASSERT_TRUE(first);
  auto* announce = std::get_if<msg::AgentAnnounce>(&first->payload);
  ASSERT_TRUE(announce) << "the first packet without a cache is the announce";
  EXPECT_FALSE(first->id.has_value());
  EXPECT_EQ(announce->uuid, "agent-uuid-1");
  EXPECT_EQ(announce->addresses, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(announce->hostname, "probe-7");
  EXPECT_EQ(announce->version, "1.0.28");
  EXPECT_EQ(announce->os_type, "linux");
  EXPECT_EQ(announce->os_version, "Test OS 1");
  EXPECT_EQ(announce->cpu_arch, "x86_64");

  // The first ping leaves at once, without an id.
  auto ping = peer->next_of<msg::Ping>(3s);
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->id.has_value());

  // Pings from the server: the reply carries the request's id, or 0.
  for (std::optional<uint64_t> id : {std::optional<uint64_t>(5), std::optional<uint64_t>()}) {
    peer->send({id, msg::Ping{}});
    auto pong = peer->next_of<msg::Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id, id.value_or(0));
  }

  // A calculated item sends an Expr event at every run; the community value
  // is masked in the log and reaches the scheduler unchanged.
  peer->send({1, msg::ScheduleItem{ItemId::item(42),
                                   SourceType::Calculated,
                                   args({{"expr", Value::from_string("1 + 2")},
                                         {"Community", Value::from_string("s3cret-c")}}),
                                   {},
                                   1}});
  std::vector<wire::Packet> events;
  for (int i = 0; i < 2; ++i) {
    auto event = peer->next([](const wire::Packet& p) { return expr_of(p) != nullptr; });
    ASSERT_TRUE(event) << "event " << i;
    EXPECT_FALSE(event->id.has_value());
    EXPECT_EQ(expr_of(*event)->origin_id, ItemId::item(42));
    events.push_back(*event);
  }
  EXPECT_LT(expr_of(events[0])->timestamp, expr_of(events[1])->timestamp);
  EXPECT_EQ(capture_.sink().count_containing("s3cret-c"), 0u);
  // Masked in both records that print the arguments.
  EXPECT_EQ(capture_.sink().count_containing("\"Community\": ***"), 2u);

  // Last and next run of a known item; an unknown item gets "Not found".
  peer->send({9, msg::GetLastRunAt{ItemId::item(42)}});
  auto last = peer->next([](const wire::Packet& p) { return p.id == 9u; });
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<msg::DateTime>(last->payload));
  peer->send({10, msg::GetNextRunAt{ItemId::item(42)}});
  auto next = peer->next([](const wire::Packet& p) { return p.id == 10u; });
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<msg::DateTime>(next->payload));
  peer->send({11, msg::GetLastRunAt{ItemId::item(999)}});
  auto unknown = peer->next([](const wire::Packet& p) { return p.id == 11u; });
  ASSERT_TRUE(unknown);
  auto* not_found = std::get_if<msg::Error>(&unknown->payload);
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->message, "Not found");

  // Test runs: one answered with the run's events, one whose source cannot
  // be built answered with Error; a request without id is answered with 0.
  peer->send(
      {7, msg::TestSource{SourceType::Calculated, args({{"expr", Value::from_string("2 * 3")}}), {}, {}}});
  auto tested = peer->next([](const wire::Packet& p) { return p.id == 7u; });
  ASSERT_TRUE(tested);
  auto* tested_events = std::get_if<msg::Events>(&tested->payload);
  ASSERT_TRUE(tested_events);
  ASSERT_EQ(tested_events->events.size(), 1u);
  EXPECT_EQ(tested_events->events[0].kind(), Event::Kind::Expr);
  EXPECT_EQ(tested_events->events[0].origin_id(), ItemId::none());

  peer->send({std::nullopt, msg::TestSource{SourceType::Docker, {}, {}, {}}});
  auto refused = peer->next(
      [](const wire::Packet& p) { return p.id == 0u && std::holds_alternative<msg::Error>(p.payload); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::get<msg::Error>(refused->payload).message.starts_with("SourceCreateError: "));

  // Messages the agent does not act on: one ERROR each, no reply, the
  // session goes on.
  peer->send({20, msg::Close{}});
  peer->send({21, msg::Events{}});
  peer->send({22, msg::Ping{}});
  auto still_up = peer->next([](const wire::Packet& p) { return p.id.has_value() && *p.id >= 20u; });
  ASSERT_TRUE(still_up);
  EXPECT_EQ(still_up->id, 22u);
  EXPECT_EQ(capture_.sink().count("Received unexpected message: Close", "agent::client"), 1u);
  EXPECT_EQ(capture_.sink().count_containing("Received unexpected message: Events"), 1u);

  // The agent's identity is published to scripts.
  auto info = agent_info()->get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uuid, "agent-uuid-1");
  EXPECT_EQ(info->version, "1.0.28");

  // Shutdown closes with code 0 and reason "Shutdown" and ends the loop.
  ASSERT_TRUE(stop());
  auto end = peer->wait_end();
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("code 0, reason Shutdown"), std::string::npos) << *end;
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "agent::client"), 1u);
}

// A test run of a calculated item answers with the Expr event; an expression
// holding a whole float of 2^63 or more once made a reply that the reader
// refused whole. Each comes back as the same float; 2.0 travels as 2.
TEST_F(ClientLoop, TestRunsCarryWholeFloatsOfAnySize) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  const auto cases = wire::test::whole_float_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    peer->send(
        {31 + i, msg::TestSource{
                     SourceType::Calculated, args({{"expr", Value::from_string(cases[i].text)}}), {}, {}}});
  }
  // The runs are tasks of their own: their replies come in any order.
  std::vector<std::optional<wire::Packet>> replies(cases.size());
  for (std::size_t got = 0; got < cases.size(); ++got) {
    auto reply = peer->next([&](const wire::Packet& p) {
      return p.id && *p.id >= 31 && *p.id < 31 + cases.size() && !replies[*p.id - 31];
    });
    if (!reply) break;
    replies[*reply->id - 31] = std::move(reply);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& reply = replies[i];
    ASSERT_TRUE(reply) << c.text << ": no reply the reader takes";
    auto* events = std::get_if<msg::Events>(&reply->payload);
    ASSERT_TRUE(events && events->events.size() == 1u) << c.text;
    auto* e = events->events[0].get_if<ExprEvent>();
    ASSERT_TRUE(e && e->expr) << c.text;
    EXPECT_EQ(*e->expr, c.back) << c.text << " came back as " << e->expr->debug();
  }
}

TEST_F(ClientLoop, BadFramesAreDroppedAndAnOversizedFrameEndsTheSession) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());

  peer->send_raw({0, 0, 0, 3, 0xff, 0xff, 0xff});
  peer->send({3, msg::Ping{}});
  auto pong = peer->next_of<msg::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->id, 3u);
  EXPECT_EQ(
      capture_.sink().count_containing("Error deserializing message from " + server_->node_id().to_hex()),
      1u);

  peer->send_raw({0x00, 0x80, 0x00, 0x01});
  ASSERT_TRUE(peer->wait_end());
  EXPECT_EQ(capture_.sink().count("Error receiving message from " + server_->node_id().to_hex() +
                                  ": frame size too big"),
            1u);
  // The loop reconnects after its pause.
  auto again = server_->accept();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->next_of<msg::AgentAnnounce>());
  EXPECT_EQ(capture_.sink().count("Client error: Connection closed", "agent::client"), 1u);
}

TEST_F(ClientLoop, EventsWhileTheServerIsAwayAreCachedAndResentFirstInOrder) {
  start(3s);
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  peer->send(
      {std::nullopt,
       msg::ScheduleItem{
           ItemId::item(7), SourceType::Calculated, args({{"expr", Value::from_string("7")}}), {}, 1}});
  std::vector<DateTime> seen;
  for (int i = 0; i < 2; ++i) {
    auto event = peer->next([](const wire::Packet& p) { return expr_of(p) != nullptr; });
    ASSERT_TRUE(event);
    seen.push_back(expr_of(*event)->timestamp);
  }
  // The server goes away.
  peer->close();
  ASSERT_TRUE(peer->wait_end());
  for (auto& p : peer->all()) {
    if (auto* e = expr_of(p); e && e->timestamp > seen.back()) seen.push_back(e->timestamp);
  }

  auto second = server_->accept();
  ASSERT_TRUE(second);
  auto announce = second->next_of<msg::AgentAnnounce>();
  ASSERT_TRUE(announce);
  auto resent = second->all();
  std::size_t cached = 0;
  std::size_t again = 0;
  const std::vector<DateTime> before_close = seen;
  for (auto& p : resent) {
    if (std::holds_alternative<msg::AgentAnnounce>(p.payload)) break;
    auto* e = expr_of(p);
    ASSERT_TRUE(e) << "only cached events come before the announce";
    EXPECT_FALSE(p.id.has_value());
    ++cached;
    if (e->timestamp <= before_close.back()) {
      // Arrived before the close, which cut off its acknowledgement.
      EXPECT_TRUE(std::ranges::find(before_close, e->timestamp) != before_close.end());
      ++again;
      continue;
    }
    seen.push_back(e->timestamp);
  }
  EXPECT_GE(cached, again + 1) << "the 3 s pause caches the events of a 1 s item";
  EXPECT_LE(again, 1u) << "only the event just before the close may come again";
  EXPECT_EQ(capture_.sink().count_containing("Sending " + std::to_string(cached) + " cached events"), 1u);
  // Live events continue after the announce.
  auto live = second->next([](const wire::Packet& p) { return expr_of(p) != nullptr; });
  ASSERT_TRUE(live);
  seen.push_back(expr_of(*live)->timestamp);

  // In order, none twice, no run missing: runs of a 1 s item start on the
  // 1 s tick, 1 or 2 s apart, so a lost one leaves a gap of 3 s or more.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(seen[i - 1], seen[i]) << i;
    auto gap = millis(seen[i]) - millis(seen[i - 1]);
    EXPECT_LT(gap, 2900) << "a run is missing before event " << i;
  }
  EXPECT_EQ(std::filesystem::file_size(cache_file()), 0u);
}

// A Lua item emits source args of 1 MiB faster than the link takes them,
// under a budget of all jobs of 16 MiB: calls past the room are refused,
// and every call the script saw accepted reaches the server once, in order,
// with the link up and with the link lost before the item emits (through
// the event cache, once the link is back).
TEST_F(ClientLoop, EveryEventAScriptHadAcceptedReachesTheServer) {
  start(5s);
  std::unique_ptr<Peer> peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  peer->send({std::nullopt, msg::AddConfig{5, args({{"lua.memory_total", Value::from_i64(16 << 20)}})}});
  const std::string script =
      "sleep(1) local s = ('v'):rep(2^20) local n = 0\n"
      "for i = 1, 40 do if pcall(update_source_args, {'k' .. i}, s) then n = n + 1 end end return n";
  const struct {
    const char* name;
    int64_t item;
    bool link_lost;
  } cases[] = {{"link up", 90, false}, {"link lost, then back", 91, true}};
  for (const auto& c : cases) {
    const ItemId item = ItemId::item(c.item);
    auto of_item = [item](const wire::Packet& p) {
      auto* e = std::get_if<msg::Event>(&p.payload);
      return e && e->event.origin_id() == item;
    };
    peer->send({std::nullopt,
                msg::ScheduleItem{
                    item, SourceType::Lua, args({{"script", Value::from_string(script)}}), {5}, 3600}});
    // The item is scheduled once the ping behind it is answered; it emits a
    // second after it starts, well within the 5 s pause of a lost link.
    peer->send({40, msg::Ping{}});
    ASSERT_TRUE(peer->next([](const wire::Packet& p) { return p.id == 40u; })) << c.name;
    std::vector<wire::Packet> seen;
    if (c.link_lost) {
      peer->close();
      ASSERT_TRUE(peer->wait_end()) << c.name;
      for (auto& p : peer->all()) {
        if (of_item(p)) seen.push_back(p);
      }
      peer = server_->accept();
      ASSERT_TRUE(peer) << c.name;
    }
    const auto done = peer->next(
        [&](const wire::Packet& p) {
          if (!of_item(p)) return false;
          seen.push_back(p);
          return std::get<msg::Event>(p.payload).event.kind() != Event::Kind::SetSourceArgs;
        },
        60s);
    ASSERT_TRUE(done) << c.name;
    const auto* value = std::get<msg::Event>(done->payload).event.get_if<ValueEvent>();
    ASSERT_TRUE(value && value->value.as_i64()) << c.name;
    const int64_t accepted = *value->value.as_i64();
    // At least once: an event whose acknowledgement the close cut off comes
    // again from the cache, after its first copy.
    std::vector<std::string> keys;
    std::size_t again = 0;
    for (const auto& p : seen) {
      if (const auto* e = std::get<msg::Event>(p.payload).event.get_if<SetSourceArgsEvent>()) {
        ASSERT_EQ(e->key_path.size(), 1u) << c.name;
        EXPECT_EQ(e->value.as_str().value_or("").size(), std::size_t{1} << 20) << c.name;
        if (std::ranges::find(keys, e->key_path[0]) != keys.end()) {
          ++again;
          continue;
        }
        keys.push_back(e->key_path[0]);
      }
    }
    std::printf("[ events ] %s: %lld of 40 calls accepted, %zu delivered (%zu of them twice)\n", c.name,
                static_cast<long long>(accepted), keys.size(), again);
    if (!c.link_lost) EXPECT_EQ(again, 0u) << c.name;
    EXPECT_GE(accepted, 1) << c.name;
    EXPECT_EQ(static_cast<int64_t>(keys.size()), accepted) << c.name << ": every accepted call arrives";
    // Each once and in the order of the calls.
    for (std::size_t i = 1; i < keys.size(); ++i) {
      EXPECT_LT(std::stoi(keys[i - 1].substr(1)), std::stoi(keys[i].substr(1))) << c.name;
    }
    if (c.link_lost) {
      // Some went through the cache (on a busy machine the job may end
      // after the pause, its last events then sent live).
      std::size_t cached = 0;
      for (const auto& e : capture_.sink().entries()) {
        std::size_t n = 0;
        if (std::sscanf(e.message.c_str(), "Sending %zu cached events", &n) == 1) cached += n;
      }
      EXPECT_GE(cached, 1u) << c.name << ": the events of the pause went through the cache";
      EXPECT_EQ(std::filesystem::file_size(cache_file()), 0u) << c.name;
    }
  }
}

// A server that stops reading while the items go on: the events back up in
// the agent within their room; what does not fit is dropped and counted in
// WARN records, and once the server reads again every run is accounted for:
// delivered once and in order, or counted as dropped. The session goes on.
TEST_F(ClientLoop, WhileTheServerStallsWaitingEventsStayWithinTheirRoomAndDropsAreCounted) {
  constexpr std::size_t kRoom = std::size_t{4} << 20;
  struct RoomGuard {
    std::size_t before = queued_events().limit();
    ~RoomGuard() { queued_events().set_limit(before); }
  } guard;
  queued_events().set_limit(kRoom);
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  // Eight items of 1 MiB a second: far more than the link's buffers and the
  // room take in the seconds the server stalls.
  constexpr int64_t kFirst = 300;
  constexpr int64_t kItems = 8;
  for (int64_t id = kFirst; id < kFirst + kItems; ++id) {
    const std::string script = "local k = 'stall-" + std::to_string(id) + "-" + std::to_string(::getpid()) +
                               "' local n = (store.get_global(k) or 0) + 1 store.put_global(k, n)\n"
                               "return n .. ':' .. ('v'):rep(2^20)";
    peer->send(
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(id), SourceType::Lua, args({{"script", Value::from_string(script)}}), {}, 1}});
  }
  auto of_items = [](const wire::Packet& p) {
    auto* e = std::get_if<msg::Event>(&p.payload);
    auto origin = e ? e->event.origin_id() : std::nullopt;
    return origin && origin->id >= kFirst && origin->id < kFirst + kItems;
  };
  ASSERT_TRUE(peer->next(of_items, 60s)) << "the items run";

  peer->pause_reading(true);
  const auto limit = std::chrono::seconds(20 * test::kSanitizerSlowdown);
  std::size_t most_held = 0;
  auto watch_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      most_held = std::max(most_held, queued_events().used());
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  auto drops_began = [&] { return capture_.sink().count_containing("Dropped an event of Item(") > 0; };
  ASSERT_TRUE(watch_until(drops_began)) << "the stalled link backs the events up";
  // A few more runs meet the full room.
  const auto runs_then = scheduler_stats()->completed_runs;
  ASSERT_TRUE(watch_until([&] { return scheduler_stats()->completed_runs >= runs_then + 2 * kItems; }));
  peer->pause_reading(false);

  auto reported = [&] {
    std::size_t sum = 0;
    for (const auto& e : capture_.sink().entries()) {
      std::size_t n = 0;
      if (e.level == log::Level::Warn && std::sscanf(e.message.c_str(), "Dropped %zu events", &n) == 1)
        sum += n;
    }
    return sum;
  };
  ASSERT_TRUE(watch_until([&] { return reported() > 0; })) << "the burst ends once the link takes the events";
  for (int64_t id = kFirst; id < kFirst + kItems; ++id) {
    peer->send({std::nullopt, msg::UnscheduleItem{ItemId::item(id)}});
  }
  std::size_t delivered = 0;
  uint64_t runs = 0;
  auto accounted = [&] {
    auto stats = scheduler_stats();
    delivered = 0;
    for (const auto& p : peer->all()) delivered += of_items(p);
    runs = stats ? stats->completed_runs : 0;
    return stats && stats->running == 0 && delivered + reported() == runs;
  };
  const bool balanced = watch_until(accounted);
  std::printf(
      "[ stall ] %llu runs: %zu delivered, %zu dropped and counted; at most %zu KiB waiting (room %zu KiB)\n",
      static_cast<unsigned long long>(runs), delivered, reported(), most_held >> 10, kRoom >> 10);
  EXPECT_TRUE(balanced) << "every run is delivered or counted as dropped";
  EXPECT_GT(reported(), 0u);
  EXPECT_LE(most_held, kRoom) << "the waiting events stay within their room";

  // Per item: each value once, in the order of its runs.
  std::map<int64_t, int64_t> last;
  for (const auto& p : peer->all()) {
    if (!of_items(p)) continue;
    const auto& event = std::get<msg::Event>(p.payload).event;
    const auto* value = event.get_if<ValueEvent>();
    ASSERT_TRUE(value) << "no run failed";
    const std::string_view text = value->value.as_str().value_or("");
    const int64_t n = std::stoll(std::string(text.substr(0, text.find(':'))));
    EXPECT_GT(n, last[value->origin_id.id]) << value->origin_id.debug();
    last[value->origin_id.id] = n;
  }
  EXPECT_FALSE(peer->wait_end(0ms)) << "one session throughout";
  EXPECT_EQ(capture_.sink().count_containing("Client error"), 0u);
}

// A shutdown while the server's transport takes nothing more (its reader
// stopped, its window full): the events it has not acknowledged are in the
// cache afterwards, so that every run is either with the server (which
// still reads what it acknowledged) or in the cache.
TEST_F(ClientLoop, AtShutdownTheEventsTheServerHasNotAcknowledgedAreCached) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  constexpr int64_t kFirst = 700;
  constexpr int64_t kItems = 4;
  for (int64_t id = kFirst; id < kFirst + kItems; ++id) {
    const std::string script = "local k = 'shutdown-" + std::to_string(id) + "-" +
                               std::to_string(::getpid()) +
                               "' local n = (store.get_global(k) or 0) + 1 store.put_global(k, n)\n"
                               "return n .. ':' .. ('v'):rep(2^18)";
    peer->send(
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(id), SourceType::Lua, args({{"script", Value::from_string(script)}}), {}, 1}});
  }
  auto run_of = [](const wire::Packet& p) -> std::optional<std::pair<int64_t, int64_t>> {
    const auto* e = std::get_if<msg::Event>(&p.payload);
    const auto* value = e ? e->event.get_if<ValueEvent>() : nullptr;
    if (!value || value->origin_id.id < kFirst || value->origin_id.id >= kFirst + kItems) return std::nullopt;
    const std::string_view text = value->value.as_str().value_or("");
    return std::pair{value->origin_id.id, std::stoll(std::string(text.substr(0, text.find(':'))))};
  };
  ASSERT_TRUE(peer->next([&](const wire::Packet& p) { return run_of(p).has_value(); }, 60s))
      << "the items run";

  // Runs of 3 MiB more than the server's transport and the agent's window
  // (1 MiB each) take once the server stops reading.
  peer->pause_reading(true);
  const auto runs_then = scheduler_stats()->completed_runs;
  const auto until = std::chrono::steady_clock::now() + 60s * test::kSanitizerSlowdown;
  while (scheduler_stats()->completed_runs < runs_then + 16 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stop());
  peer->pause_reading(false);
  ASSERT_TRUE(peer->wait_end());

  std::map<int64_t, std::set<int64_t>> runs;
  std::size_t twice = 0;
  for (const auto& p : peer->all()) {
    if (auto run = run_of(p)) twice += !runs[run->first].insert(run->second).second;
  }
  std::size_t cached = 0;
  std::ifstream in(cache_file());
  for (std::string line; std::getline(in, line);) {
    auto packet = client::decode_cache_line(line);
    ASSERT_TRUE(packet && *packet) << "the cache holds whole lines";
    if (auto run = run_of(**packet)) {
      ++cached;
      twice += !runs[run->first].insert(run->second).second;
    }
  }
  std::printf("[ shutdown ] %zu runs cached at the shutdown, %zu both delivered and cached\n", cached, twice);
  EXPECT_GE(cached, 1u) << "what the server had not acknowledged went to the cache";
  EXPECT_EQ(capture_.sink().count_containing("events the server has not acknowledged"), 1u);
  for (const auto& [item, ns] : runs) {
    for (int64_t n = 1; n <= *ns.rbegin(); ++n)
      EXPECT_TRUE(ns.contains(n)) << "item " << item << ": run " << n;
  }
}

// A value too large for one frame can never be sent. It must cost only
// itself: the session goes on, the server gets an Error event in its place,
// and nothing of it reaches the cache.
TEST_F(ClientLoop, AValueTooLargeToSendBecomesAnErrorEventAndTheSessionGoesOn) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  peer->send(
      {std::nullopt,
       msg::ScheduleItem{
           ItemId::item(51), SourceType::Calculated, args({{"expr", Value::from_string("1")}}), {}, 1}});
  const auto first = peer->next([](const wire::Packet& p) { return expr_of(p) != nullptr; });
  ASSERT_TRUE(first);
  peer->send(
      {std::nullopt,
       msg::ScheduleItem{ItemId::item(50),
                         SourceType::Lua,
                         args({{"script", Value::from_string("return string.rep('x', 9 * 1024 * 1024)")}}),
                         {},
                         3600}});
  // The 1 s item's events go on arriving around the big one.
  std::vector<DateTime> seen{expr_of(*first)->timestamp};
  std::vector<wire::Packet> of_big;
  std::optional<std::chrono::steady_clock::time_point> error_at;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up &&
         (!error_at || std::chrono::steady_clock::now() < *error_at + 4s)) {
    auto p = peer->next(
        [](const wire::Packet& p) {
          auto* e = std::get_if<msg::Event>(&p.payload);
          return e && (e->event.origin_id() == ItemId::item(50) || e->event.origin_id() == ItemId::item(51));
        },
        5s);
    ASSERT_TRUE(p) << "the session stopped sending";
    if (auto* e = expr_of(*p)) {
      seen.push_back(e->timestamp);
    } else {
      of_big.push_back(*p);
      if (!error_at) error_at = std::chrono::steady_clock::now();
    }
  }
  ASSERT_EQ(of_big.size(), 1u);
  const auto* error = std::get<msg::Event>(of_big[0].payload).event.get_if<ErrorEvent>();
  ASSERT_TRUE(error) << "the big item gets an Error event";
  EXPECT_TRUE(error->message.view().starts_with("Value too large to send: ")) << error->message.view();
  EXPECT_TRUE(error->message.view().ends_with("bytes encoded, the limit is 8388608 bytes"));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(millis(seen[i]) - millis(seen[i - 1]), 3000) << "a gap in the 1 s item's events before " << i;
  }
  EXPECT_FALSE(peer->wait_end(0ms)) << "the session ended";
  EXPECT_EQ(capture_.sink().count_containing("Client error"), 0u);
  EXPECT_EQ(capture_.sink().count_containing("Reconnecting"), 0u);
  EXPECT_EQ(capture_.sink().count_containing("Event of Item(50) too large to send ("), 1u);
  EXPECT_TRUE(!std::filesystem::exists(cache_file()) || std::filesystem::file_size(cache_file()) == 0);
}

// A value just under the limit is no reason for any of that.
TEST_F(ClientLoop, AValueJustUnderTheLimitIsDeliveredWhole) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  const std::size_t length = wire::kMaxFrameLength - 100;
  peer->send(
      {std::nullopt,
       msg::ScheduleItem{
           ItemId::item(60),
           SourceType::Lua,
           args({{"script", Value::from_string("return string.rep('y', " + std::to_string(length) + ")")}}),
           {},
           3600}});
  auto event = peer->next(
      [](const wire::Packet& p) {
        auto* e = std::get_if<msg::Event>(&p.payload);
        return e && e->event.origin_id() == ItemId::item(60);
      },
      60s);
  ASSERT_TRUE(event);
  const auto* value = std::get<msg::Event>(event->payload).event.get_if<ValueEvent>();
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->value.as_str());
  EXPECT_EQ(value->value.as_str()->size(), length);
  EXPECT_EQ(capture_.sink().count_containing("too large to send"), 0u);
}

// A test run whose result cannot be sent is answered all the same.
TEST_F(ClientLoop, ATestResultTooLargeToSendIsAnsweredWithAnErrorForItsId) {
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  peer->send(
      {77, msg::TestSource{SourceType::Lua,
                           args({{"script", Value::from_string("return string.rep('x', 9 * 1024 * 1024)")}}),
                           {},
                           {}}});
  auto reply = peer->next([](const wire::Packet& p) { return p.id == 77u; }, 60s);
  ASSERT_TRUE(reply);
  auto* error = std::get_if<msg::Error>(&reply->payload);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.starts_with("Test result too large to send: ")) << error->message;
  peer->send({78, msg::Ping{}});
  auto pong = peer->next_of<msg::Pong>();
  ASSERT_TRUE(pong) << "the session stays open";
  EXPECT_EQ(pong->id, 78u);
  EXPECT_FALSE(peer->wait_end(0ms));
  EXPECT_EQ(capture_.sink().count_containing("Client error"), 0u);
}

// A cache file written by an earlier build may hold a packet too large for a
// frame: it is dropped, and the lines around it are sent.
TEST_F(ClientLoop, ACachedEventTooLargeToSendIsDroppedAndTheRestIsSent) {
  auto line = [](const wire::Packet& p) {
    wire::WireWriter w;  // no limit: the form an earlier build wrote
    EXPECT_TRUE(wire::encode_packet(w, p).has_value());
    return codec::base64_encode(w.take());
  };
  auto value_packet = [](int64_t item, Value value) {
    return wire::Packet{std::nullopt, msg::Event{ValueEvent{ItemId::item(item), std::nullopt, DateTime::now(),
                                                            std::move(value), std::nullopt}}};
  };
  std::ofstream(cache_file()) << line(value_packet(1, Value::from_i64(1))) << "\n"
                              << line(value_packet(2, Value::from_string(std::string(9u << 20, 'z')))) << "\n"
                              << line(value_packet(3, Value::from_i64(3))) << "\n";
  start();
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  std::vector<ItemId> resent;
  for (auto& p : peer->all()) {
    if (std::holds_alternative<msg::AgentAnnounce>(p.payload)) break;
    resent.push_back(std::get<msg::Event>(p.payload).event.origin_id().value());
  }
  EXPECT_EQ(resent, (std::vector<ItemId>{ItemId::item(1), ItemId::item(3)}));
  EXPECT_EQ(std::filesystem::file_size(cache_file()), 0u);
  EXPECT_EQ(capture_.sink().count_containing("Dropping 1 cached events too large to send: "), 1u);
  EXPECT_EQ(capture_.sink().count("Successfully sent all cached events", "agent::client"), 1u);
}

TEST_F(ClientLoop, UnreachableServerRetriesAndCachesAfterEachPause) {
  // A server node that never answers: the relay knows no such node.
  auto key = transport::SecretKey::generate();
  ClientOptions options;
  options.cache_dir = cache_dir_;
  options.reconnect_delay = 1s;
  options.log_cleanup = false;
  options.kinds = agent::agent_kinds();
  auto started = std::chrono::steady_clock::now();
  done_ = asio::co_spawn(runtime_.executor(),
                         run_client(endpoint_, key.public_key(), "u", signal_.receiver, options),
                         asio::use_future);
  const auto give_up = started + 30s;
  while (capture_.sink().count("Connection terminated", "agent::client") < 2 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(capture_.sink().count("Connection terminated", "agent::client"), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_GE(capture_.sink().count_containing("Client error: Connect error: "), 2u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "agent::client"), 1u);
}

}  // namespace
}  // namespace va::session

namespace va::session {
namespace {

asio::awaitable<ClientResult> one_session(transport::Endpoint endpoint, transport::NodeId server,
                                          ClientContext& context, async::ShutdownReceiver shutdown,
                                          std::shared_ptr<SessionControl> control = nullptr) {
  SessionOptions options;
  options.host_info = fixed_host;
  co_return co_await run_session(std::move(endpoint), server, context, std::move(shutdown),
                                 std::move(control), options);
}

TEST_F(ClientLoop, AnAbandonedSessionAlwaysClosesWithShutdown) {
  // The session wakes on the abandon flag on one thread while abandon()
  // starts its own close on another: whichever runs first, the server must
  // read the shutdown reason. Several rounds give the race its chances.
  auto [events_tx, events_rx] = async::channel<Event>();
  auto context = ClientContext::create("abandon", SchedulerHandle(async::channel<SchedulerCommand>().first),
                                       std::move(events_rx), cache_dir_);
  for (int round = 0; round < 12; ++round) {
    auto control = std::make_shared<SessionControl>();
    auto session = asio::co_spawn(
        runtime_.executor(), one_session(endpoint_, server_->node_id(), context, signal_.receiver, control),
        asio::use_future);
    auto peer = server_->accept();
    ASSERT_TRUE(peer) << round;
    ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>()) << round;
    control->abandon();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready) << round;
    EXPECT_FALSE(session.get().has_value()) << round;
    auto end = peer->wait_end();
    ASSERT_TRUE(end) << round;
    EXPECT_NE(end->find("code 0, reason Shutdown"), std::string::npos) << round << ": " << *end;
  }
}

TEST_F(ClientLoop, APacketOfExactlyTheFrameLimitIsSentAndOneByteMoreIsReplaced) {
  auto [events_tx, events_rx] = async::channel<Event>();
  auto context = ClientContext::create("limit", SchedulerHandle(async::channel<SchedulerCommand>().first),
                                       std::move(events_rx), cache_dir_);
  auto session =
      asio::co_spawn(runtime_.executor(),
                     one_session(endpoint_, server_->node_id(), context, signal_.receiver), asio::use_future);
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  // A value event of `total` bytes: its text's length takes 4 bytes.
  const DateTime at = DateTime::now();
  auto event_of_size = [&](int64_t item, std::size_t total) {
    auto make = [&](std::size_t n) {
      return Event(ValueEvent{ItemId::item(item), std::nullopt, at, Value::from_string(std::string(n, 'q')),
                              std::nullopt});
    };
    const std::size_t around =
        wire::encode_packet({std::nullopt, msg::Event{make(0)}}).value().size() - 1 + 4;
    return make(total - around);
  };
  ASSERT_TRUE(events_tx.send(event_of_size(1, wire::kMaxFrameLength)));
  ASSERT_TRUE(events_tx.send(event_of_size(2, wire::kMaxFrameLength + 1)));
  ASSERT_TRUE(events_tx.send(Event(SkipEvent{ItemId::item(3)})));
  std::vector<wire::Packet> got;
  while (got.size() < 3) {
    auto p = peer->next_of<msg::Event>(20s);
    ASSERT_TRUE(p) << "after " << got.size() << " events";
    got.push_back(std::move(*p));
  }
  const auto& whole = std::get<msg::Event>(got[0].payload).event;
  ASSERT_TRUE(whole.get_if<ValueEvent>());
  EXPECT_EQ(wire::encode_packet(got[0]).value().size(), wire::kMaxFrameLength);
  const auto* replaced = std::get<msg::Event>(got[1].payload).event.get_if<ErrorEvent>();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->origin_id, ItemId::item(2));
  EXPECT_EQ(replaced->timestamp, at);
  EXPECT_EQ(replaced->message.view(),
            "Value too large to send: 8388609 bytes encoded, the limit is 8388608 bytes");
  EXPECT_EQ(std::get<msg::Event>(got[2].payload).event.origin_id(), ItemId::item(3));
  EXPECT_EQ(capture_.sink().count_containing(
                "Event of Item(2) too large to send (8388609 bytes encoded, the limit is 8388608 bytes)"),
            1u);

  signal_.sender.send(true);
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value());
}

TEST_F(ClientLoop, SessionWithAClosedEventChannelStaysIdleAndServes) {
  // The scheduler is gone: no sender of the event channel is left.
  auto [events_tx, events_rx] = async::channel<Event>();
  { auto gone = std::move(events_tx); }
  auto context = ClientContext::create("idle", SchedulerHandle(async::channel<SchedulerCommand>().first),
                                       std::move(events_rx), cache_dir_);
  auto session =
      asio::co_spawn(runtime_.executor(),
                     one_session(endpoint_, server_->node_id(), context, signal_.receiver), asio::use_future);
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>());
  const double before = test::process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(test::process_cpu_seconds() - before, 0.5) << "the session spins on the closed channel";
  peer->send({4, msg::Ping{}});
  auto pong = peer->next_of<msg::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->id, 4u);

  signal_.sender.send(true);
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value()) << "a shutdown ends the session with success";
  EXPECT_EQ(capture_.sink().count("Shutting down...", "agent::client"), 1u);
}

}  // namespace
}  // namespace va::session
