// Runs script jobs on the process-wide runner and collects what they emit.
// No job outlives its test, and the runner ends with the program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/src/runtime/runner.hpp"
#include "script/tests/support/runner_end.hpp"  // the runner ends with the program

namespace va::script::testing {

using namespace std::chrono_literals;

struct JobRun {
  std::vector<Event> events;
  bool done = false;  // ItemDone arrived (always last)
  std::chrono::milliseconds took{0};

  // The single reported event's text, or "" when it is not an Error.
  std::string error() const {
    for (const auto& e : events) {
      if (const auto* err = e.get_if<ErrorEvent>()) return err->message.str();
    }
    return "";
  }
  const Value* value() const {
    for (const auto& e : events) {
      if (const auto* v = e.get_if<ValueEvent>()) return &v->value;
    }
    return nullptr;
  }
  std::string value_json() const {
    const Value* v = value();
    return v ? v->to_json() : "<no value: " + error() + ">";
  }
  std::size_t count(Event::Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind() == kind;
    return n;
  }
};

namespace detail {

// At the end of every test, whatever its outcome: a job the test left
// running (it failed before it collected the job, say) must not run on into
// the next test, nor into the end of the process, where static state goes
// while the script thread still uses it. A job whose Lua state is open
// still runs; the rig gives such a job a while to end, and past that fails
// the test and stops the runner for good, so that later jobs of the
// program are dropped rather than run beside it.
class JobsEndWithTheirTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // What the store, registry and cache keep stays counted after its job.
    const auto jobs_hold = [] { return script_memory_in_use() > script_memory_kept(); };
    while (jobs_hold() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!jobs_hold()) return;
    ADD_FAILURE() << "a script job still ran 30 s after its test ended: the runner is stopped, and "
                     "jobs handed over later in this program are dropped";
    ScriptRunner::stop();
    ScriptRunner::release();
  }
};

inline const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new JobsEndWithTheirTest);
  return true;
}();

}  // namespace detail

// A job for `item` whose emitter feeds the returned receiver.
inline std::pair<ScriptJob, async::Receiver<SchedulerMessage>> make_job(std::vector<std::string> scripts,
                                                                        ItemId item = ItemId::item(1)) {
  (void)detail::kInstalled;  // the end of every test is watched
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ScriptJob job{MessageEmitter(item, std::nullopt, std::move(tx))};
  for (auto& s : scripts) job.scripts.emplace_back(std::move(s));
  return {std::move(job), std::move(rx)};
}

// How long past its own time-out the rig still waits for a job: the runner
// reports every job by its time-out, so this margin only turns a job that
// never ends into a failure instead of a hung test program.
inline constexpr std::chrono::seconds kReportMargin{60};

// The wait for a job with the runner's default time-out.
inline std::chrono::milliseconds default_job_wait() {
  static const auto wait = [] {
    auto [job, rx] = make_job({});
    return std::chrono::duration_cast<std::chrono::milliseconds>(*job.timeout) + kReportMargin;
  }();
  return wait;
}

// The wait for `job`: its own time-out and the margin.
inline std::chrono::milliseconds job_wait(const ScriptJob& job) {
  if (!job.timeout) return default_job_wait();
  return std::chrono::duration_cast<std::chrono::milliseconds>(*job.timeout) + kReportMargin;
}

// What the rig does with the events it takes: as the session does once it
// has written an event to the server's link, it lets go of what the event
// holds against the budget of all jobs (Takes); or it keeps that with the
// event, as a link that takes nothing would (Stalls).
enum class Link { Takes, Stalls };

// Waits for the run's messages up to ItemDone: for the job, however long it
// takes on a busy machine. `limit`, counted from `start` (taken before the
// job was handed over), only catches a job that never ends: give it from
// the job's own time-out (job_wait), as the default does for the default.
inline JobRun collect(async::Receiver<SchedulerMessage>& rx, std::chrono::steady_clock::time_point start,
                      std::chrono::milliseconds limit = default_job_wait(), Link link = Link::Takes) {
  JobRun run;
  const auto until = start + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = rx.try_recv();
    if (!m) {
      if (m.error() == async::Receiver<SchedulerMessage>::TryRecvError::Closed) break;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (std::holds_alternative<ItemDoneMessage>(m->data())) {
      run.done = true;
      break;
    }
    if (auto e = std::move(*m).into_event()) {
      if (link == Link::Takes) e->set_charge({});
      run.events.push_back(std::move(*e));
    }
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

inline JobRun run_job(ScriptJob job, async::Receiver<SchedulerMessage> rx, Link link = Link::Takes) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = job_wait(job);
  ScriptRunner::instance().submit(std::move(job));
  return collect(rx, start, limit, link);
}

inline JobRun run_scripts_of(std::vector<std::string> scripts, ItemId item = ItemId::item(1)) {
  auto [job, rx] = make_job(std::move(scripts), item);
  return run_job(std::move(job), std::move(rx));
}

inline JobRun run_script(std::string script) {
  return run_scripts_of({std::move(script)});
}

// Runs `script` with a time-out of 1 s: it must end with the time-out, and
// no value, within 2 s (under a sanitizer, which makes one slow library
// call take seconds, within twice its slowdown more). Gives how long it
// took.
inline std::chrono::milliseconds expect_times_out_in_a_second(const std::string& script) {
  auto [job, rx] = make_job({script});
  job.timeout = std::chrono::seconds(1);
  auto run = run_job(std::move(job), std::move(rx));
  EXPECT_TRUE(run.done) << script;
  EXPECT_EQ(run.events.size(), 1u) << script << ": " << run.value_json();
  EXPECT_EQ(run.error(), std::string(kTimeoutText)) << script;
  EXPECT_LT(run.took, std::chrono::seconds(1) + (test::kSanitizedBuild
                                                     ? std::chrono::seconds(2) * test::kSanitizerSlowdown
                                                     : std::chrono::seconds(1)))
      << script;
  return run.took;
}

}  // namespace va::script::testing
