// The client connect loop stopped in each moment in which events wait
// between the scheduler and the session (a full send window, a connection
// attempt the relay never greets, a resend of the cache, the pause before a
// reconnection), by the shutdown signal and by the abandon of a console
// interrupt: every event the scheduler completed before the stop is with
// the server or in the cache afterwards, in the order made, and the room of
// waiting events is empty again.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "agent/tests/session/running_client.hpp"
#include "collector/src/events/queued_events.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "script/tests/support/runner_end.hpp"  // the Lua items' script thread ends first
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
using testing::args;
using testing::FakeServer;
using testing::Peer;
using testing::RunningClient;
using testing::stop_test_options;
namespace msg = wire::msg;

constexpr std::int64_t kItems = 4;
// An item that is not scheduled: the lines of a cache left by an earlier run.
constexpr std::int64_t kEarlierItem = 999;

// Listens on loopback and never accepts: a relay that never greets.
class SilentRelay {
 public:
  SilentRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentRelay() { ::close(fd_); }
  transport::RelayUrl url() const {
    return *transport::RelayUrl::parse(fmt::format("http://127.0.0.1:{}", port_));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class Moment { FullWindow, Connecting, Resend, ReconnectWait };
enum class Way { Shutdown, Abandon };

struct StopCase {
  const char* name;
  Moment moment;
  Way way;
};

class StopDrain : public testing::ClientLoopTest {
 protected:
  void run_case(const StopCase& c, std::int64_t first);
};

// The item and run count of one of the case's events ("n:" before the
// padding of each run's value).
std::optional<std::pair<std::int64_t, std::int64_t>> run_of(const wire::Packet& p, std::int64_t first) {
  const auto* e = std::get_if<msg::Event>(&p.payload);
  const auto* value = e ? e->event.get_if<ValueEvent>() : nullptr;
  if (!value || value->origin_id.id < first || value->origin_id.id >= first + kItems) return std::nullopt;
  const std::string_view text = value->value.as_str().value_or("");
  return std::pair{value->origin_id.id, std::stoll(std::string(text.substr(0, text.find(':'))))};
}

void StopDrain::run_case(const StopCase& c, std::int64_t first) {
  const auto slow = test::kSanitizerSlowdown;
  // Records of earlier cases stay in the capture.
  auto records_since = [&, before = std::map<std::string, std::size_t>{}](const std::string& text) mutable {
    return capture_.sink().count_containing(text) -
           before.try_emplace(text, capture_.sink().count_containing(text)).first->second;
  };
  for (const char* text : {"Connected to node", "Successfully sent all cached events", "Client error: "})
    records_since(text);
  test::TempDir dir;
  const auto cache_file = dir.path() / "events.cache";
  const std::int64_t held_before = stop_held();
  std::optional<SilentRelay> silent;
  transport::EndpointConfig config;
  if (c.moment == Moment::Connecting) {
    silent.emplace();
    config.relays.push_back(silent->url());
  } else {
    config.relays.push_back(relay_.url());
  }
  config.limits.handshake = 120s;  // the attempt outlasts the case
  auto endpoint = *transport::Endpoint::bind(runtime_.executor(), config);
  if (c.moment == Moment::Resend) {
    // Far more than the server's transport and the agent's window take
    // (1 MiB each) while the server reads nothing.
    std::vector<wire::Packet> earlier;
    for (int i = 0; i < 160; ++i) {
      earlier.push_back({std::nullopt, msg::Event{ValueEvent{
                                           ItemId::item(kEarlierItem), std::nullopt, DateTime::now(),
                                           Value::from_string(std::string(64u << 10, 'e')), std::nullopt}}});
    }
    ASSERT_TRUE(client::cache_events(cache_file, earlier));
  }

  ClientOptions options = stop_test_options(dir.path());
  options.reconnect_delay = c.moment == Moment::ReconnectWait ? 120s : 500ms;
  RunningClient client(runtime_, endpoint, server_->node_id(), "agent-stop-drain", options);
  auto handle = [&] { return client.handle(); };
  auto completed_runs = [&] { return client.completed_runs(); };
  auto wait_runs = [&](std::uint64_t runs) {
    const auto until = std::chrono::steady_clock::now() + 60s * slow;
    while (completed_runs() < runs && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return completed_runs() >= runs;
  };
  ASSERT_TRUE(handle()) << "the loop starts its scheduler";
  // Items of 256 KiB a second each, a run count in every value.
  for (std::int64_t id = first; id < first + kItems; ++id) {
    const std::string script = fmt::format(
        "local k = 'stop-drain-{}-{}' local n = (store.get_global(k) or 0) + 1 store.put_global(k, n)\n"
        "return n .. ':' .. ('v'):rep(2^18)",
        id, ::getpid());
    handle()->schedule_item(ItemId::item(id), SourceType::Lua, args({{"script", Value::from_string(script)}}),
                            {}, 1);
  }

  std::unique_ptr<Peer> peer;
  auto of_case = [first](const wire::Packet& p) { return run_of(p, first).has_value(); };
  switch (c.moment) {
    case Moment::FullWindow:
      peer = server_->accept(20s * slow);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->next(of_case, 60s * slow)) << "the items run";
      peer->pause_reading(true);
      // 4 MiB more than the two windows of 1 MiB take.
      ASSERT_TRUE(wait_runs(completed_runs() + 4 * kItems));
      break;
    case Moment::Connecting:
      ASSERT_TRUE(wait_runs(2 * kItems));
      ASSERT_EQ(records_since("Connected to node"), 0u);
      break;
    case Moment::Resend:
      peer = server_->accept(20s * slow, /*paused=*/true);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(wait_runs(2 * kItems));
      ASSERT_EQ(records_since("Successfully sent all cached events"), 0u) << "still resending";
      break;
    case Moment::ReconnectWait: {
      peer = server_->accept(20s * slow);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->next(of_case, 60s * slow)) << "the items run";
      peer->close();
      ASSERT_TRUE(peer->wait_end());
      const auto wait_until = std::chrono::steady_clock::now() + 30s * slow;
      while (records_since("Client error: ") == 0 && std::chrono::steady_clock::now() < wait_until)
        std::this_thread::sleep_for(10ms);
      ASSERT_GE(records_since("Client error: "), 1u);
      ASSERT_TRUE(wait_runs(completed_runs() + 2 * kItems));
      break;
    }
  }

  // Every run booked as done by now had its event forwarded before.
  const std::uint64_t completed = completed_runs();
  const auto asked = std::chrono::steady_clock::now();
  if (c.way == Way::Shutdown) {
    client.signal.sender.send(true);
  } else {
    client.control->abandon();
  }
  ASSERT_EQ(client.done.wait_for(20s * slow), std::future_status::ready);
  const auto stop_took = std::chrono::steady_clock::now() - asked;
  client.done.get();
  // Whatever the path (acknowledged, resent, cached in the pause or at the
  // stop), each event's hold was let go once.
  EXPECT_EQ(stop_held(), held_before) << "the stop's ledger holds nothing once the loop has ended";
  for (std::int64_t id = first; id < first + kItems; ++id) handle()->unschedule_item(ItemId::item(id));
  if (peer) {
    peer->pause_reading(false);
    EXPECT_TRUE(peer->wait_end(30s * slow));
  }

  // Per item: in order (and once) with the server and in the cache; over
  // both, no run missing up to the last, and every completed run there.
  std::map<std::int64_t, std::set<std::int64_t>> runs;
  std::size_t delivered = 0;
  std::map<std::int64_t, std::int64_t> last;
  for (const auto& p : peer ? peer->all() : std::vector<wire::Packet>{}) {
    if (auto run = run_of(p, first)) {
      EXPECT_GT(run->second, last[run->first]) << "delivered in order, item " << run->first;
      last[run->first] = run->second;
      runs[run->first].insert(run->second);
      ++delivered;
    }
  }
  std::size_t cached = 0;
  std::size_t earlier = 0;
  last.clear();
  std::ifstream in(cache_file);
  for (std::string line; std::getline(in, line);) {
    auto packet = client::decode_cache_line(line);
    ASSERT_TRUE(packet && *packet) << "the cache holds whole lines";
    if (auto run = run_of(**packet, first)) {
      EXPECT_GT(run->second, last[run->first]) << "cached in order, item " << run->first;
      last[run->first] = run->second;
      runs[run->first].insert(run->second);
      ++cached;
    } else {
      ++earlier;
      EXPECT_EQ(cached, 0u) << "the lines of the earlier cache come first";
    }
  }
  std::uint64_t found = 0;
  for (const auto& [item, ns] : runs) {
    found += ns.size();
    for (std::int64_t n = 1; n <= *ns.rbegin(); ++n)
      EXPECT_TRUE(ns.contains(n)) << "item " << item << ": run " << n;
  }
  std::printf("[ stop ] %s: %llu runs completed; %zu delivered, %zu cached; stopped in %.0f ms\n", c.name,
              static_cast<unsigned long long>(completed), delivered, cached,
              std::chrono::duration<double, std::milli>(stop_took).count());
  EXPECT_GE(found, completed) << "every run completed before the stop is delivered or cached";
  EXPECT_GE(cached, 1u) << "events waited at the stop";
  if (c.moment == Moment::Resend) {
    EXPECT_EQ(earlier, 160u) << "the earlier cache stays whole";
  }
  EXPECT_LT(stop_took, 5s * slow);

  expect_charges_back_and_close(client, endpoint);
}

TEST_F(StopDrain, EveryEventCompletedBeforeTheStopIsDeliveredOrCachedInOrder) {
  const StopCase cases[] = {
      {"full send window, shutdown", Moment::FullWindow, Way::Shutdown},
      {"full send window, abandon", Moment::FullWindow, Way::Abandon},
      {"connection attempt, shutdown", Moment::Connecting, Way::Shutdown},
      {"connection attempt, abandon", Moment::Connecting, Way::Abandon},
      {"resend of the cache, shutdown", Moment::Resend, Way::Shutdown},
      {"resend of the cache, abandon", Moment::Resend, Way::Abandon},
      {"reconnect wait, shutdown", Moment::ReconnectWait, Way::Shutdown},
      {"reconnect wait, abandon", Moment::ReconnectWait, Way::Abandon},
  };
  std::int64_t first = 800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, first);
    first += kItems;
  }
}

}  // namespace
}  // namespace va::session
