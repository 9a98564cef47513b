// The stop while a script emits as fast as it can, `update_source_args` and
// traced `print` in turn, over a healthy link and while the peer hangs (the
// throttling proxy between the agent and its relay stopped with SIGSTOP):
// every emit the script saw succeed is with the server or in the cache
// afterwards, and nothing else of the script's is. The script numbers its
// events and keeps the count of its successes in the store; the numbers that
// arrived or were cached are exactly 1 to that count.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/src/core_modules/kv_map.hpp"
#include "script/tests/support/runner_end.hpp"  // the Lua items' script thread ends first
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
using testing::args;
using testing::FakeServer;
using testing::Peer;
namespace msg = wire::msg;

constexpr auto kIdle = 2000ms;
constexpr std::int64_t kGroup = 70;

enum class Link { Healthy, Hung };

struct StopCase {
  const char* name;
  Link link;
  std::int64_t item;
};

// The number a script event of `item` carries: the value of its
// update_source_args, or the text of its printed line.
std::optional<std::int64_t> number_of(const wire::Packet& p, std::int64_t item, bool& printed) {
  const auto* e = std::get_if<msg::Event>(&p.payload);
  if (!e) return std::nullopt;
  if (const auto* args = e->event.get_if<SetSourceArgsEvent>(); args && args->origin_id.id == item) {
    printed = false;
    return args->value.as_i64();
  }
  if (const auto* line = e->event.get_if<LogEvent>(); line && line->origin_id.id == item) {
    printed = true;
    return std::stoll(line->message);
  }
  return std::nullopt;
}

class BusyScriptStop : public ::testing::Test {
 protected:
  void run_case(const StopCase& c);

  log::ScopedCapture capture_{log::Level::Info};
};

void BusyScriptStop::run_case(const StopCase& c) {
  const auto slow = test::kSanitizerSlowdown;
  test::TempDir dir;
  transport::testing::RelayRunner relay;
  test::Child proxy(
      std::vector<std::string>{THROTTLE_PROXY_PATH, "--target",
                               fmt::format("127.0.0.1:{}", relay.relay().local_endpoint().port()), "--rate",
                               "0"},
      dir.path() / "proxy.out", test::ChildOptions{.own_process_group = true});
  auto address = proxy.first_line();
  ASSERT_TRUE(address) << "the proxy did not start: " << proxy.out();
  transport::testing::Loop loop;
  async::Runtime runtime{4};
  FakeServer server(loop.executor(), relay.url());
  transport::EndpointConfig config;
  config.relays.push_back(*transport::RelayUrl::parse("http://" + *address));
  config.limits.keep_alive = kIdle / 2;
  config.limits.idle = kIdle;
  config.limits.handshake = 3s;
  auto endpoint = *transport::Endpoint::bind(runtime.executor(), config);

  ClientOptions options;
  options.cache_dir = dir.path();
  options.reconnect_delay = 500ms;
  options.log_cleanup = false;
  options.kinds = agent::agent_kinds();
  options.session.host_info = [] { return HostInfo{}; };
  auto signal = async::ShutdownSignal::create();
  auto done = asio::co_spawn(
      runtime.executor(), run_client(endpoint, server.node_id(), "agent-busy-stop", signal.receiver, options),
      asio::use_future);
  auto peer = server.accept(20s * slow);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<msg::AgentAnnounce>(30s * slow));

  // Each success is counted right after its call; a refusal for want of
  // room (the hung link) is tried again with the same number.
  const std::string key = fmt::format("busy-stop-{}-{}", ::getpid(), c.item);
  const std::string script = fmt::format(
      "local n = 0\n"
      "while true do\n"
      "  if pcall(update_source_args, {{'n'}}, n + 1) then n = n + 1 store.put_global('{0}', n) end\n"
      "  if pcall(print, n + 1) then n = n + 1 store.put_global('{0}', n) end\n"
      "end",
      key);
  peer->send({std::nullopt, msg::AddConfig{kGroup, args({{"system.enable_trace", Value::from_bool(true)},
                                                         {"lua.timeout", Value::from_i64(3600)}})}});
  peer->send({std::nullopt, msg::ScheduleItem{ItemId::item(c.item),
                                              SourceType::Lua,
                                              args({{"script", Value::from_string(script)}}),
                                              {kGroup},
                                              3600}});
  std::size_t early = 0;
  bool printed = false;
  ASSERT_TRUE(peer->next(
      [&](const wire::Packet& p) { return number_of(p, c.item, printed) && ++early >= 500; }, 60s * slow))
      << "the script emits";
  if (c.link == Link::Hung) {
    proxy.signal(SIGSTOP);
    // Within the idle limit: the session still writes into the hung link,
    // and the room fills behind it.
    std::this_thread::sleep_for(kIdle / 2);
  }

  const auto asked = std::chrono::steady_clock::now();
  signal.sender.send(true);
  ASSERT_EQ(done.wait_for(20s * slow), std::future_status::ready);
  const auto stop_took = std::chrono::steady_clock::now() - asked;
  done.get();
  if (c.link == Link::Hung) proxy.signal(SIGCONT);
  EXPECT_TRUE(peer->wait_end(30s * slow));
  // The job ends at its first emit after the stop began, as at its
  // deadline; only then is the count in the store final. A job's state
  // holds memory beyond what the store and the waiting events keep.
  const auto until = std::chrono::steady_clock::now() + 30s * slow;
  while (script::script_memory_in_use() > script::script_memory_kept() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(script::script_memory_in_use(), script::script_memory_kept()) << "the job ended";
  std::vector<wire::Packet> cache;
  {
    std::ifstream in(dir.path() / "events.cache");
    for (std::string text; std::getline(in, text);) {
      auto packet = client::decode_cache_line(text);
      ASSERT_TRUE(packet && *packet) << "the cache holds whole lines";
      cache.push_back(std::move(**packet));
    }
  }
  capture_.sink().clear();
  auto stored = script::store_map()->get(key);
  ASSERT_TRUE(stored);
  const std::int64_t successes = stored->value.as_i64().value_or(-1);

  std::set<std::int64_t> found;
  std::size_t delivered = 0, cached = 0, prints = 0, twice = 0;
  auto take = [&](const wire::Packet& p, std::size_t& count) {
    bool line = false;
    if (auto n = number_of(p, c.item, line)) {
      ++count;
      prints += line;
      twice += !found.insert(*n).second;
    }
  };
  for (const auto& p : peer->all()) take(p, delivered);
  for (const auto& p : cache) take(p, cached);
  std::printf(
      "[ busy stop ] %s: %lld successes; %zu delivered, %zu cached (%zu prints, %zu twice); stopped in "
      "%.0f ms\n",
      c.name, static_cast<long long>(successes), delivered, cached, prints, twice,
      std::chrono::duration<double, std::milli>(stop_took).count());
  EXPECT_EQ(static_cast<std::int64_t>(found.size()), successes)
      << "every success arrived or was cached, and nothing else";
  if (!found.empty()) {
    EXPECT_EQ(*found.begin(), 1);
    EXPECT_EQ(*found.rbegin(), successes) << "none missing";
  }
  EXPECT_GE(prints, 1u);
  if (c.link == Link::Hung) {
    EXPECT_GE(cached, 1u) << "events waited at the stop";
  }
  asio::co_spawn(runtime.executor(), endpoint.close(), asio::use_future).wait_for(5s);
}

TEST_F(BusyScriptStop, EverySuccessOfAScriptIsDeliveredOrCachedAndNothingElse) {
  const StopCase cases[] = {
      {"healthy link", Link::Healthy, 700},
      {"hung peer", Link::Hung, 701},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

}  // namespace
}  // namespace va::session
