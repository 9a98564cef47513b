// The script thread at the agent's stop, whose first step closes the room
// for waiting events to the scripts' events (before the scheduler's last
// flush): a job running then ends at its next emit and reports nothing, one
// that meets its own deadline still reports the time-out, and the jobs
// queued behind a busy one never start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "collector/src/events/queued_events.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/src/core_modules/kv_map.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The room closes for the test and is open again after it, whatever its
// outcome (a client loop's start opens it the same way).
struct RoomClosedForTheTest {
  ~RoomClosedForTheTest() { queued_events().open(); }
  void close() { queued_events().close(); }
};

// A store key of this process for `name`: the scripts count there.
std::string key_for(const std::string& name) {
  return "room-close-" + std::to_string(::getpid()) + "-" + name;
}

// Waits until the job has put a number of at least 1 under `key` (it runs,
// and holds the script thread when busy). Gives that number.
std::int64_t wait_for_count(const std::string& key) {
  const auto until = Clock::now() + 60s * test::kSanitizerSlowdown;
  while (Clock::now() < until) {
    if (auto stored = store_map()->get(key)) {
      if (auto n = stored->value.as_i64(); n && *n >= 1) return *n;
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

std::int64_t count_of(const std::string& key) {
  auto stored = store_map()->get(key);
  return stored ? stored->value.as_i64().value_or(-1) : 0;
}

// A job that holds the script thread and, every thousand rounds, tries
// `call` with its next number; each success is counted under `key`, right
// after its call.
std::string busy_emitter(const std::string& call, const std::string& key) {
  return "local n, i = 0, 0\n"
         "while true do\n"
         "  i = i + 1\n"
         "  if i % 1000 == 0 and pcall(" +
         call + ", n + 1) then n = n + 1 store.put_global('" + key +
         "', n) end\n"
         "end";
}

// Collects the job's run on a thread of its own, from now until its
// ItemDone: the job goes on while the test closes the room.
std::future<JobRun> collect_in_background(async::Receiver<SchedulerMessage>& rx) {
  const auto start = Clock::now();
  return std::async(std::launch::async, [&rx, start] { return collect(rx, start, default_job_wait()); });
}

TEST(RoomClose, AJobRunningAtTheCloseEndsAtItsEmitAndOnlyItsOwnDeadlineReportsATimeOut) {
  const struct {
    const char* name;
    std::string script;  // counts under KEY
    bool trace;
    std::optional<std::chrono::seconds> timeout;
    // What the job reports: an Error with this text, or nothing ("").
    std::string error;
  } cases[] = {
      // The stop, not the script, ends these: the server must not read that
      // the script ran too long.
      {"update_source_args", busy_emitter("update_source_args, {'k'}", "KEY"), false, std::nullopt, ""},
      {"print", busy_emitter("print", "KEY"), true, std::nullopt, ""},
      {"busy code past its own deadline", "store.put_global('KEY', 1) while true do end", false,
       std::chrono::seconds(2), kTimeoutText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(queued_events().used(), 0u);
    RoomClosedForTheTest room;
    const std::string key = key_for(c.name);
    std::string script = c.script;
    for (auto at = script.find("KEY"); at != std::string::npos; at = script.find("KEY")) {
      script.replace(at, 3, key);
    }
    auto [job, rx] = make_job({script});
    job.enable_trace = c.trace;
    if (c.timeout) job.timeout = *c.timeout;
    auto collected = collect_in_background(rx);
    ScriptRunner::instance().submit(std::move(job));
    ASSERT_GE(wait_for_count(key), 1) << "the job runs";
    room.close();
    auto run = collected.get();
    ASSERT_TRUE(run.done);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(run.count(Event::Kind::Error), c.error.empty() ? 0u : 1u);
    EXPECT_EQ(run.value(), nullptr);
    // Every emit the script saw accepted was sent, and nothing else: the
    // refused one ended the job (no pcall catches it).
    if (c.error.empty()) {
      const std::int64_t successes = count_of(key);
      EXPECT_EQ(
          static_cast<std::int64_t>(run.count(Event::Kind::SetSourceArgs) + run.count(Event::Kind::Log)),
          successes);
    }
    store_map()->remove(key);
  }
  EXPECT_EQ(queued_events().used(), 0u);
  EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << "the jobs ended";

  auto [job, rx] = make_job({"update_source_args({'k'}, 1) return 'accepted'"});
  auto run = run_job(std::move(job), std::move(rx));
  EXPECT_EQ(run.value_json(), R"("accepted")") << "open again, the room takes them";
  EXPECT_EQ(run.count(Event::Kind::SetSourceArgs), 1u);
}

// A run handed to the script thread while a busy job holds it starts only
// once that job ends; when the stop ended it, the run would start after the
// close, do what it does (write its file) and have its value dropped. It is
// dropped without running instead, whether it was handed over before the
// busy job began or while it ran; the item ends all the same.
TEST(RoomClose, JobsQueuedBehindABusyJobAtTheCloseNeverStart) {
  test::TempDir dir;
  const auto writer = [&](const std::string& name) {
    const auto path = (dir.path() / name).string();
    return make_job({"local f = assert(io.open('" + path + "', 'w')) f:write('ran') f:close() return 'ran'"},
                    ItemId::item(2));
  };
  const std::string key = key_for("queued");
  RoomClosedForTheTest room;
  auto [busy, busy_rx] = make_job({busy_emitter("update_source_args, {'k'}", key)});
  busy.timeout = std::nullopt;  // only the stop ends it
  auto [early, early_rx] = writer("early");
  auto [late, late_rx] = writer("late");
  auto busy_run = collect_in_background(busy_rx);
  ScriptRunner::instance().submit(std::move(busy));
  ScriptRunner::instance().submit(std::move(early));
  ASSERT_GE(wait_for_count(key), 1) << "the busy job runs";
  ScriptRunner::instance().submit(std::move(late));
  room.close();

  auto busy_ended = busy_run.get();
  ASSERT_TRUE(busy_ended.done);
  EXPECT_EQ(busy_ended.count(Event::Kind::Error), 0u) << busy_ended.error();
  const auto start = Clock::now();
  for (auto* rx : {&early_rx, &late_rx}) {
    auto run = collect(*rx, start, 60s);
    EXPECT_TRUE(run.done) << "the queued run's item ends";
    EXPECT_TRUE(run.events.empty()) << run.value_json();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "early")) << "a run queued before the busy job began ran";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "late")) << "a run queued while the busy job ran ran";
  store_map()->remove(key);

  queued_events().open();
  auto [again, again_rx] = writer("after");
  EXPECT_EQ(run_job(std::move(again), std::move(again_rx)).value_json(), R"("ran")")
      << "open again, the script thread runs what it is handed";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "after"));
}

}  // namespace
}  // namespace va::script
