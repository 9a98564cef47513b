// The client connect loop stopped while its send window is full of small
// events (the server reads nothing) and the room of waiting events is full
// behind it, with the cache on a healthy disk, in a read-only folder and on
// a full file system: the stop ends within about a second, and every event
// it meant to cache is either in the cache or counted in an ERROR record.
//
// The read-only and the full folder are file systems of a private mount
// namespace (stop-cache-run.sh, as root); elsewhere those cases skip.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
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
namespace fs = std::filesystem;

// Slow and Hung: a healthy folder behind a gate that stands for the disk
// (client::set_cache_write_gate): one that writes 400 KB/s, one that takes
// the stop's first MiB and then does not answer.
enum class Disk { Healthy, ReadOnly, Full, Slow, Hung };
enum class Way { Shutdown, Abandon };

struct StopCase {
  const char* name;
  Disk disk;
  Way way;
};

// The folder of the case's cache, or nothing when this run has none.
std::optional<fs::path> mounted(Disk disk) {
  const char* dir = std::getenv(disk == Disk::ReadOnly ? "VA_READ_ONLY_DIR" : "VA_FULL_DIR");
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

// The sum of {n} over the records "<prefix>{n}<rest>".
std::size_t counted(const log::CaptureSink& sink, const std::string& prefix, const std::string& rest) {
  const std::regex pattern("^" + prefix + R"((\d+))" + rest);
  std::size_t total = 0;
  for (const auto& e : sink.entries()) {
    std::smatch m;
    if (std::regex_search(e.message, m, pattern)) total += std::stoull(m[1]);
  }
  return total;
}

// The key of a small event this file's script emits.
std::optional<std::int64_t> emit_of(const wire::Packet& p) {
  const auto* e = std::get_if<msg::Event>(&p.payload);
  const auto* args = e ? e->event.get_if<SetSourceArgsEvent>() : nullptr;
  if (!args) return std::nullopt;
  return args->value.as_i64();
}

// Holds every thread of the loop's runtime, as a stopped process (SIGSTOP, a
// frozen cgroup, a paused virtual machine) holds them, until released:
// nothing of the loop runs meanwhile, while the stop's watch, on a thread of
// its own, goes on.
class RuntimeFreeze {
 public:
  explicit RuntimeFreeze(async::Runtime& runtime) : posted_(runtime.threads()) {
    for (std::size_t i = 0; i < posted_; ++i) {
      asio::post(runtime.executor(), [this] {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        ++left_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    frozen_ =
        changed_.wait_for(lock, 30s * test::kSanitizerSlowdown, [&] { return held_ == runtime.threads(); });
  }
  // Waits for every hold to have come and gone: each uses this object.
  ~RuntimeFreeze() {
    release();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return left_ == posted_; });
  }
  RuntimeFreeze(const RuntimeFreeze&) = delete;
  RuntimeFreeze& operator=(const RuntimeFreeze&) = delete;

  bool frozen() const { return frozen_; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t posted_;
  std::size_t held_ = 0;
  std::size_t left_ = 0;
  bool released_ = false;
  bool frozen_ = false;
};

// The whole lines of the cache file that decode.
std::size_t decoded_lines(const fs::path& cache_file) {
  std::size_t n = 0;
  std::ifstream in(cache_file);
  for (std::string line; std::getline(in, line);) {
    if (auto packet = client::decode_cache_line(line); packet && *packet) ++n;
  }
  return n;
}

// Where a frozen stop is held when the watch cuts it.
// A stop frozen as it begins is held somewhere in its first steps, wherever
// the machine makes it. WhileAScriptEmits: a healthy link, and a script that
// emits while the runtime (the scheduler with it) is frozen.
enum class Freeze { BeforeTheStop, AsTheStopBegins, Draining, WhileAScriptEmits };

class StopCache : public testing::ClientLoopTest {
 protected:
  void run_case(const StopCase& c, std::int64_t item);
  void run_frozen(Freeze at, const char* name, std::int64_t item);
  // Fills the send window (the server reads nothing) and the room of
  // waiting events behind it with a script's small events, with items
  // `item` and `item + 100`; the room's bytes then, or nothing when the
  // script did not run.
  std::optional<std::size_t> fill(RunningClient& client, std::int64_t item);
};

std::optional<std::size_t> StopCache::fill(RunningClient& client, std::int64_t item) {
  const auto slow = test::kSanitizerSlowdown;
  auto handle = [&] { return client.handle(); };
  // Small events as fast as the script can emit them, until the room for
  // waiting events (64 MiB, 512 bytes and more each) takes no more.
  const std::string script =
      "local n = 0\n"
      "for i = 1, 1000000 do if not pcall(update_source_args, {'k'}, i) then break end n = n + 1 end\n"
      "return n";
  // No deadline the script could meet before the room is full, however
  // slow the build or busy the machine.
  constexpr std::int64_t kGroup = 68;
  handle()->add_config(kGroup, args({{"lua.timeout", Value::from_i64(3600)}}));
  // The session takes from the room until the send windows are full, which
  // on a slow build may be long after the script's room was full: so the
  // script runs again (a second item) once the room has stopped shrinking,
  // and fills it for good.
  const auto until = std::chrono::steady_clock::now() + 120s * slow;
  for (std::uint64_t runs = 1; runs <= 2; ++runs) {
    handle()->schedule_item(ItemId::item(item + 100 * static_cast<std::int64_t>(runs - 1)), SourceType::Lua,
                            args({{"script", Value::from_string(script)}}), {kGroup}, 3600);
    while (client.completed_runs() < runs && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (client.completed_runs() < runs) return std::nullopt;
    for (std::size_t last = 0; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(300ms);
      const std::size_t now = queued_events().used();
      if (now >= last) break;
      last = now;
    }
  }
  const std::size_t room_used = queued_events().used();
  EXPECT_GT(room_used, queued_events().limit() * 9 / 10) << "the room is full";
  return room_used;
}

void StopCache::run_case(const StopCase& c, std::int64_t item) {
  const auto slow = test::kSanitizerSlowdown;
  std::optional<test::TempDir> temp;
  fs::path dir;
  if (c.disk == Disk::Healthy || c.disk == Disk::Slow || c.disk == Disk::Hung) {
    temp.emplace();
    dir = temp->path();
  } else {
    auto where = mounted(c.disk);
    if (!where) GTEST_SKIP() << "needs root and a private mount namespace (stop-cache-run.sh)";
    dir = *where;
  }
  const fs::path cache_file = dir / "events.cache";
  if (c.disk == Disk::Full) fs::remove(cache_file);  // each case starts with the whole file system
  capture_.sink().clear();

  transport::EndpointConfig config;
  config.relays.push_back(relay_.url());
  auto endpoint = *transport::Endpoint::bind(runtime_.executor(), config);
  RunningClient client(runtime_, endpoint, server_->node_id(), "agent-stop-cache", stop_test_options(dir));
  ASSERT_TRUE(client.handle()) << "the loop starts its scheduler";
  auto handle = [&] { return client.handle(); };
  const std::int64_t held_before = stop_held();
  // The server's reader takes nothing: once its transport's window and the
  // agent's (1 MiB each) are full, the session's writes wait.
  auto peer = server_->accept(20s * slow, /*paused=*/true);
  ASSERT_TRUE(peer);
  const auto filled = fill(client, item);
  ASSERT_TRUE(filled) << "the script ran";
  const std::size_t room_used = *filled;

  // The disk the stop writes to, and the stop's watch as the program has it
  // (a test records its end instead of ending the process).
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool released = false;
  if (c.disk == Disk::Slow) {
    client::set_cache_write_gate([](std::size_t& bytes) {
      std::this_thread::sleep_for(std::chrono::microseconds(bytes * 5 / 2));  // 400 KB/s
      return std::error_code();
    });
  } else if (c.disk == Disk::Hung) {
    // It takes the first MiB, then hangs in the middle of a record.
    client::set_cache_write_gate([&, taken = std::size_t{0}](std::size_t& bytes) mutable {
      if (taken + bytes <= (std::size_t{1} << 20)) {
        taken += bytes;
        return std::error_code();
      }
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return released; });
      bytes = 0;
      return std::make_error_code(std::errc::io_error);
    });
  }
  std::optional<std::chrono::steady_clock::time_point> cut_at;
  std::size_t lines_at_cut = 0;
  StopWatch watch(kStopBound, kStopCeiling, [&] {
    // The process would end here: what the file holds is what it keeps.
    lines_at_cut = decoded_lines(cache_file);
    std::lock_guard lock(gate_mutex);
    cut_at = std::chrono::steady_clock::now();
    released = true;
    gate_changed.notify_all();
  });

  const auto asked = std::chrono::steady_clock::now();
  arm_stop_bound();
  if (c.way == Way::Shutdown) {
    client.signal.sender.send(true);
  } else {
    client.control->abandon();
  }
  ASSERT_EQ(client.done.wait_for(30s * slow), std::future_status::ready);
  const auto stop_took = std::chrono::steady_clock::now() - asked;
  client.done.get();
  client::set_cache_write_gate(nullptr);
  EXPECT_EQ(stop_held(), held_before) << "the stop's ledger holds nothing once the loop has ended";
  handle()->unschedule_item(ItemId::item(item));
  handle()->unschedule_item(ItemId::item(item + 100));

  const auto& sink = capture_.sink();
  const std::size_t unacked = counted(sink, "Caching ", " events the server has not acknowledged$");
  const std::size_t waiting = counted(sink, "Caching ", " events waiting to be sent$");
  const std::size_t cached_records = counted(sink, "Cached ", " events to ");
  const std::size_t lost_unacked =
      counted(sink, "Failed to cache ", " events the server has not acknowledged: ");
  const std::size_t lost_waiting = counted(sink, "Failed to cache ", " events waiting to be sent: ");
  // The whole lines of the cache (a write the full disk cut short leaves
  // one line that does not decode, and its event counted as lost).
  std::size_t lines = 0;
  std::set<std::int64_t> emits;
  {
    std::ifstream in(cache_file);
    for (std::string line; std::getline(in, line);) {
      auto packet = client::decode_cache_line(line);
      if (!packet || !*packet) continue;
      ++lines;
      if (auto emit = emit_of(**packet)) emits.insert(*emit);
    }
  }
  std::printf(
      "[ stop cache ] %s: room %.1f MiB; %zu unacknowledged, %zu waiting; %zu cached (%zu in records), %zu + "
      "%zu lost; stopped in %.0f ms\n",
      c.name, static_cast<double>(room_used) / (1 << 20), unacked, waiting, lines, cached_records,
      lost_unacked, lost_waiting, std::chrono::duration<double, std::milli>(stop_took).count());

  EXPECT_GT(unacked, 10'000u) << "the send window is full of small events";
  EXPECT_GT(waiting, 30'000u) << "the room is full of them";
  if (c.disk == Disk::Hung) {
    // The cut counts every event not cached, once: those of the write that
    // hung, those not reached and those still waiting.
    ASSERT_TRUE(cut_at) << "the stop was cut";
    const std::size_t lost_at_cut = counted(sink, "Failed to cache ", " events at the stop: ");
    const auto cut_after = *cut_at - asked;
    std::printf("[ stop cache ] %s: %zu cached, %zu counted at the cut %.0f ms after the stop\n", c.name,
                lines_at_cut, lost_at_cut, std::chrono::duration<double, std::milli>(cut_after).count());
    EXPECT_GT(lines_at_cut, 0u) << "the disk took some before it hung";
    EXPECT_EQ(lines_at_cut + lost_at_cut, unacked + waiting) << "every event not cached is counted, once";
    EXPECT_EQ(sink.count_containing("The stop made no progress for 3000 ms, held by "), 1u);
    EXPECT_GE(cut_after, kStopBound);
    EXPECT_LT(cut_after, kStopBound + 500ms * slow) << "the process ends at the bound";
    client.drop_handle();
    asio::co_spawn(runtime_.executor(), endpoint.close(), asio::use_future).wait_for(5s);
    return;
  }
  EXPECT_FALSE(cut_at) << "a stop that makes progress is never cut";
  EXPECT_EQ(lines, cached_records) << "the records count what the cache holds";
  EXPECT_EQ(lines + lost_unacked + lost_waiting, unacked + waiting)
      << "every event the stop meant to cache is cached or counted as lost";
  EXPECT_EQ(sink.count_containing("Cache file too large"), 0u);
  switch (c.disk) {
    case Disk::Hung: break;
    case Disk::Slow:
    case Disk::Healthy:
      EXPECT_EQ(lost_unacked + lost_waiting, 0u);
      EXPECT_EQ(sink.count_containing("Failed to cache"), 0u);
      break;
    case Disk::ReadOnly:
      EXPECT_EQ(lines, 0u);
      EXPECT_EQ(lost_unacked, unacked);
      EXPECT_EQ(lost_waiting, waiting);
      EXPECT_EQ(sink.count_containing("Read-only file system"), 2u);
      break;
    case Disk::Full:
      EXPECT_GT(lines, 0u) << "the file system took some";
      EXPECT_GT(lost_unacked + lost_waiting, 0u);
      EXPECT_EQ(sink.count_containing("No space left on device"), lost_unacked && lost_waiting ? 2u : 1u);
      break;
  }
  // A stop must end within about a second: some 100,000 small events take
  // 50 to 90 ms in batches, up to 0.75 s with every core busy (one at a
  // time, the unacknowledged alone took about a second on a quiet machine).
  if (c.disk != Disk::Slow) {
    EXPECT_LT(stop_took, 2s * slow);
  }

  // What the server had acknowledged it still reads; with the cache, no
  // emit is missing up to the last one found.
  peer->pause_reading(false);
  EXPECT_TRUE(peer->wait_end(30s * slow));
  for (const auto& p : peer->all()) {
    if (auto emit = emit_of(p)) emits.insert(*emit);
  }
  if (c.disk == Disk::Healthy || c.disk == Disk::Slow) {
    ASSERT_FALSE(emits.empty());
    EXPECT_EQ(emits.size(), static_cast<std::size_t>(*emits.rbegin())) << "no emit missing";
  }
  expect_charges_back_and_close(client, endpoint);
  if (c.disk == Disk::Full) fs::remove(cache_file);
}

void StopCache::run_frozen(Freeze at, const char* name, std::int64_t item) {
  const auto slow = test::kSanitizerSlowdown;
  test::TempDir temp;
  const fs::path cache_file = temp.path() / "events.cache";
  capture_.sink().clear();
  transport::EndpointConfig config;
  config.relays.push_back(relay_.url());
  auto endpoint = *transport::Endpoint::bind(runtime_.executor(), config);
  RunningClient client(runtime_, endpoint, server_->node_id(), "agent-stop-frozen",
                       stop_test_options(temp.path()));
  ASSERT_TRUE(client.handle()) << "the loop starts its scheduler";
  const std::int64_t held_before = stop_held();
  const bool emitting = at == Freeze::WhileAScriptEmits;
  auto peer = server_->accept(20s * slow, /*paused=*/!emitting);
  ASSERT_TRUE(peer);
  // The script's signal to emit its kEmits events (and end, with its value).
  const fs::path go = temp.path() / "go";
  constexpr std::size_t kEmits = 20'000;
  if (emitting) {
    constexpr std::int64_t kGroup = 69;
    client.handle()->add_config(kGroup, args({{"lua.timeout", Value::from_i64(3600)}}));
    const std::string script = fmt::format(
        "update_source_args({{'k'}}, 0)\n"
        "while true do local f = io.open('{}') if f then f:close() break end end\n"
        "for i = 1, {} do update_source_args({{'k'}}, i) end\n"
        "return 1",
        go.string(), kEmits);
    client.handle()->schedule_item(ItemId::item(item), SourceType::Lua,
                                   args({{"script", Value::from_string(script)}}), {kGroup}, 3600);
    ASSERT_TRUE(peer->next([](const wire::Packet& p) { return emit_of(p) == 0; }, 60s * slow))
        << "the script runs";
  } else {
    ASSERT_TRUE(fill(client, item)) << "the script ran";
  }

  // The freeze lasts until the cut, so a short bound will do.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::size_t> lines_at_cut;
  StopWatch watch(300ms, kStopCeiling, [&] {
    // The process would end here: what the file holds is what it keeps.
    std::lock_guard lock(mutex);
    lines_at_cut = decoded_lines(cache_file);
    changed.notify_all();
  });
  auto logged = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 30s * slow;
    while (capture_.sink().count_containing(text) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return capture_.sink().count_containing(text) > 0;
  };
  std::optional<RuntimeFreeze> freeze;
  std::size_t unforwarded = 0;
  if (at == Freeze::BeforeTheStop) freeze.emplace(runtime_);
  if (emitting) {
    // The script's accepted emits and its value pile up in front of the
    // frozen scheduler; the script has ended when the cut comes.
    freeze.emplace(runtime_);
    std::ofstream{go};
    const auto until = std::chrono::steady_clock::now() + 60s * slow;
    while (client.handle()->unforwarded_events() < kEmits + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    unforwarded = client.handle()->unforwarded_events();
    ASSERT_EQ(unforwarded, kEmits + 1) << "the scheduler holds what the script emitted";
  }
  client.signal.sender.send(true);
  if (at == Freeze::AsTheStopBegins) {
    // The moment is what the machine makes it: the count must hold at any.
    freeze.emplace(runtime_);
  } else if (at == Freeze::Draining) {
    ASSERT_TRUE(logged(" events the server has not acknowledged"));
    freeze.emplace(runtime_);
  }
  ASSERT_TRUE(freeze->frozen()) << "every thread of the runtime is held";
  arm_stop_bound();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s * slow, [&] { return lines_at_cut.has_value(); }))
        << "the watch cut the frozen stop";
  }
  // Thawed, the stop goes on here (the process would have ended at the cut)
  // and caches what it held: every line it adds was not cached at the cut.
  freeze->release();
  ASSERT_EQ(client.done.wait_for(30s * slow), std::future_status::ready);
  client.done.get();
  const std::size_t counted_at_cut = counted(capture_.sink(), "Failed to cache ", " events at the stop: ");
  const std::size_t lines_after = decoded_lines(cache_file);
  std::printf(
      "[ stop cache ] %s: %zu cached at the cut, %zu counted by it (the scheduler held %zu), %zu cached "
      "after it\n",
      name, *lines_at_cut, counted_at_cut, unforwarded, lines_after - *lines_at_cut);
  EXPECT_GT(lines_after, *lines_at_cut) << "events waited at the cut";
  EXPECT_GE(counted_at_cut, lines_after - *lines_at_cut) << "every event not cached at the cut is counted";
  EXPECT_EQ(stop_held(), held_before) << "the stop's ledger holds nothing once the loop has ended";

  client.handle()->unschedule_item(ItemId::item(item));
  client.handle()->unschedule_item(ItemId::item(item + 100));
  peer->pause_reading(false);
  EXPECT_TRUE(peer->wait_end(30s * slow));
  expect_charges_back_and_close(client, endpoint);
}

TEST_F(StopCache, AFullWindowAndAFullRoomAreCachedWithinASecond) {
  const StopCase cases[] = {
      {"healthy disk, shutdown", Disk::Healthy, Way::Shutdown},
      {"healthy disk, abandon", Disk::Healthy, Way::Abandon},
  };
  std::int64_t item = 950;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, item++);
  }
}

// Before, the events the server had not acknowledged were announced as
// being cached and then lost without a record on a stop.
TEST_F(StopCache, WhatAnUnwritableCacheLosesIsCountedInErrorRecords) {
  const StopCase cases[] = {
      {"read-only folder, shutdown", Disk::ReadOnly, Way::Shutdown},
      {"read-only folder, abandon", Disk::ReadOnly, Way::Abandon},
      {"full file system, shutdown", Disk::Full, Way::Shutdown},
      {"full file system, abandon", Disk::Full, Way::Abandon},
  };
  std::int64_t item = 960;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, item++);
    if (IsSkipped()) return;
  }
}

// A full window and a full room on a disk that writes 400 KB/s take twice
// times the stop's bound, and the bound never cuts them: every event is
// cached. On a disk that hangs, the stop is cut at the bound, with one
// ERROR that counts every event not cached.
TEST_F(StopCache, ASlowDiskTakesEverythingAndAHungOneIsCutAtTheBoundWithItsCount) {
  const StopCase cases[] = {
      {"slow disk, shutdown", Disk::Slow, Way::Shutdown},
      {"hung disk, shutdown", Disk::Hung, Way::Shutdown},
  };
  std::int64_t item = 970;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c, item++);
  }
}

// The process frozen in its stop (SIGSTOP, a frozen cgroup, a paused
// virtual machine) and cut by the watch as it thaws: whatever the moment,
// the cut counts every event the file does not hold. Before, the events the
// server had not acknowledged entered the count only once their caching
// began, so a cut before it (frozen, or during the close's linger) left tens
// of thousands of them out.
TEST_F(StopCache, ACutAtAnyMomentOfTheStopCountsEveryEventNotCached) {
  const struct {
    const char* name;
    Freeze at;
  } cases[] = {
      {"frozen before the stop's first step", Freeze::BeforeTheStop},
      {"frozen as the stop begins", Freeze::AsTheStopBegins},
      {"frozen as the stop caches and drains", Freeze::Draining},
      {"frozen while a script emits", Freeze::WhileAScriptEmits},
  };
  std::int64_t item = 980;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_frozen(c.at, c.name, item++);
  }
}

}  // namespace
}  // namespace va::session
