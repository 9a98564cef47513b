// The client connect loop on a runtime of one thread, its link lost while
// the cache's disk holds every write: the pause before the reconnection
// waits for the disk, yet the runtime's thread goes on (the scheduler keeps
// running the items, and a task posted to the runtime runs at once), the
// events stay held meanwhile, and once the disk answers they are cached,
// sent again by the next session, and none is lost.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/src/session/client_loop.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "agent/tests/session/running_client.hpp"
#include "collector/src/events/queued_events.hpp"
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

constexpr std::int64_t kFirst = 7100;
constexpr std::int64_t kItems = 2;

// A disk whose writes hang until thawed (through the cache's write gate).
class HeldDisk {
 public:
  HeldDisk() {
    client::set_cache_write_gate([this](std::size_t&) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      return std::error_code();
    });
  }
  ~HeldDisk() {
    thaw();
    client::set_cache_write_gate(nullptr);
  }
  void freeze() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void thaw() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether a write has come to the held disk within `limit`.
  bool wait_held_write(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
};

std::optional<std::pair<std::int64_t, std::int64_t>> run_of(const wire::Packet& p) {
  const auto* e = std::get_if<msg::Event>(&p.payload);
  const auto* value = e ? e->event.get_if<ValueEvent>() : nullptr;
  if (!value || value->origin_id.id < kFirst || value->origin_id.id >= kFirst + kItems) return std::nullopt;
  const std::string_view text = value->value.as_str().value_or("");
  return std::pair{value->origin_id.id, std::stoll(std::string(text.substr(0, text.find(':'))))};
}

// As ClientLoopTest, with the runtime of one thread: a thread the disk held
// would hold everything.
class HeldCache : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<FakeServer>(loop_.executor(), relay_.url()); }
  void TearDown() override { server_.reset(); }

  // How long a task posted to the runtime takes to run, up to `limit`.
  std::chrono::steady_clock::duration runtime_answer(std::chrono::milliseconds limit) {
    const auto asked = std::chrono::steady_clock::now();
    auto done = asio::post(runtime_.executor(), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return limit;
    return std::chrono::steady_clock::now() - asked;
  }

  std::string records() {
    std::string out;
    for (const auto& entry : capture_.sink().entries()) out += "\n" + entry.target + ": " + entry.message;
    return out;
  }

  log::ScopedCapture capture_{log::Level::Info};
  transport::testing::RelayRunner relay_;
  transport::testing::Loop loop_;
  async::Runtime runtime_{1};
  std::unique_ptr<FakeServer> server_;
};

TEST_F(HeldCache, ALostLinkWhileTheCacheDiskHangsHoldsNoRuntimeThread) {
  const auto slow = test::kSanitizerSlowdown;
  test::TempDir dir;
  const auto cache_file = dir.path() / "events.cache";
  const std::int64_t held_before = stop_held();
  HeldDisk disk;
  transport::EndpointConfig config;
  config.relays.push_back(relay_.url());
  auto endpoint = *transport::Endpoint::bind(runtime_.executor(), config);
  ClientOptions options = stop_test_options(dir.path());
  options.reconnect_delay = 6s;
  RunningClient client(runtime_, endpoint, server_->node_id(), "agent-held-cache", options);
  ASSERT_TRUE(client.handle()) << "the loop starts its scheduler";
  for (std::int64_t id = kFirst; id < kFirst + kItems; ++id) {
    const std::string script = fmt::format(
        "local k = 'held-cache-{}-{}' local n = (store.get_global(k) or 0) + 1 store.put_global(k, n)\n"
        "return n .. ':' .. ('v'):rep(100)",
        id, ::getpid());
    client.handle()->schedule_item(ItemId::item(id), SourceType::Lua,
                                   args({{"script", Value::from_string(script)}}), {}, 1);
  }

  auto first = server_->accept(20s * slow);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next([](const wire::Packet& p) { return run_of(p).has_value(); }, 60s * slow))
      << "the items run";

  // How many runs end in three seconds on a healthy disk.
  const std::uint64_t runs_before = client.completed_runs();
  std::this_thread::sleep_for(3s);
  const std::uint64_t runs_healthy = client.completed_runs() - runs_before;

  // The disk hangs, then the link is lost: what comes in the pause waits
  // for the disk.
  disk.freeze();
  first->close();
  ASSERT_TRUE(first->wait_end());
  ASSERT_TRUE(disk.wait_held_write(30000ms * static_cast<int>(slow)))
      << "an event comes to the cache" << records();

  // Three seconds with the write held: the runtime answers at once, the
  // items go on, and the events taken stay held (a stop's cut counts them).
  ASSERT_LT(runtime_answer(5000ms), 5000ms) << "the runtime's thread is free";
  const std::uint64_t runs_at_hold = client.completed_runs();
  std::chrono::steady_clock::duration longest{};
  const auto hold_end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < hold_end) {
    longest = std::max(longest, runtime_answer(5000ms));
    std::this_thread::sleep_for(100ms);
  }
  const std::uint64_t runs_in_hold = client.completed_runs() - runs_at_hold;
  const std::int64_t held_in_hold = stop_held() - held_before;
  std::printf(
      "[ held cache ] with the write held 3 s: the runtime answered within %.1f ms, %llu runs ended "
      "(%llu on a healthy disk), %lld events held\n",
      std::chrono::duration<double, std::milli>(longest).count(),
      static_cast<unsigned long long>(runs_in_hold), static_cast<unsigned long long>(runs_healthy),
      static_cast<long long>(held_in_hold));
  EXPECT_LT(longest, 1000ms * slow) << "the runtime's thread is free";
  EXPECT_GE(runs_in_hold, std::min<std::uint64_t>(runs_healthy, kItems)) << "the items go on";
  EXPECT_GE(held_in_hold, 1) << "the events in the held write are counted";

  // The disk answers: the pause caches them, the next session sends them.
  disk.thaw();
  auto second = server_->accept(30s * slow);
  ASSERT_TRUE(second);
  const auto until = std::chrono::steady_clock::now() + 30s * slow;
  while (capture_.sink().count_containing("Successfully sent all cached events") == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(capture_.sink().count_containing("Successfully sent all cached events"), 1u);
  const std::uint64_t completed = client.completed_runs();
  client.signal.sender.send(true);
  ASSERT_EQ(client.done.wait_for(20s * slow), std::future_status::ready);
  client.done.get();
  EXPECT_EQ(stop_held(), held_before) << "the stop's ledger holds nothing once the loop has ended";
  for (std::int64_t id = kFirst; id < kFirst + kItems; ++id)
    client.handle()->unschedule_item(ItemId::item(id));
  EXPECT_TRUE(second->wait_end(30s * slow));

  // Over both sessions and the cache the stop left, every run up to the
  // last, each session's in order.
  std::map<std::int64_t, std::set<std::int64_t>> runs;
  auto gather = [&](const std::vector<wire::Packet>& packets) {
    std::map<std::int64_t, std::int64_t> last;
    for (const auto& p : packets) {
      if (auto run = run_of(p)) {
        EXPECT_GT(run->second, last[run->first]) << "in order, item " << run->first;
        last[run->first] = run->second;
        runs[run->first].insert(run->second);
      }
    }
  };
  gather(first->all());
  gather(second->all());
  std::vector<wire::Packet> left;
  std::ifstream in(cache_file);
  for (std::string line; std::getline(in, line);) {
    auto packet = client::decode_cache_line(line);
    ASSERT_TRUE(packet && *packet) << "the cache holds whole lines";
    left.push_back(std::move(**packet));
  }
  gather(left);
  std::uint64_t found = 0;
  for (const auto& [item, ns] : runs) {
    found += ns.size();
    for (std::int64_t n = 1; n <= *ns.rbegin(); ++n)
      EXPECT_TRUE(ns.contains(n)) << "item " << item << ": run " << n;
  }
  EXPECT_GE(found, completed) << "every run is delivered or cached";

  using namespace std::chrono_literals;
  const auto empty_until = std::chrono::steady_clock::now() + 30s * slow;
  while (queued_events().used() != 0 && std::chrono::steady_clock::now() < empty_until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued_events().used(), 0u) << "every charge given back";
  client.drop_handle();
  asio::co_spawn(runtime_.executor(), endpoint.close(), asio::use_future).wait_for(5s);
}

}  // namespace
}  // namespace va::session
