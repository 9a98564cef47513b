// The script runner: one dedicated thread (2 MiB stack, its own
// single-threaded event loop) that runs every Lua job of the agent. A job
// gets a fresh Lua state with the script API, runs its scripts in order as a
// coroutine (so a script that waits parks only its own job) under the job's
// time-out and memory cap, and reports exactly one outcome through its
// emitter: a Value or ItemDiscovery event, a RepeatPreviousValue event or an
// Error event. Producers hand jobs over without waiting.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/value/value.hpp"
#include "platform/src/os/thread.hpp"
#include "script/src/api/host.hpp"

namespace va::script {

struct ScriptJob {
  MessageEmitter emitter;
  // Set as Lua globals, in key order, before the first script.
  std::optional<Object> globals;
  // Run in this order; the job's value is the last one's first result.
  std::vector<Text> scripts;
  // The item's identity: the named value "ident" and the global EXEC_IDENT.
  std::optional<std::string> ident;
  // Time for the whole job; nullopt: no deadline.
  std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(120);
  // `print` becomes a Log event producer.
  bool enable_trace = false;
  std::size_t memory_limit = kDefaultMemoryLimit;
  // What the states of all jobs together may hold when this job grows.
  std::size_t memory_total = kDefaultMemoryTotal;
};

// What a job ended with, before it is reported. Stopped: the agent's stop
// ended it (see JobContext::ended_by_stop); it reports nothing, as a run the
// stop cuts.
struct JobOutcome {
  enum class Kind { Value, Error, RepeatPrevValue, TimedOut, Stopped };
  Kind kind = Kind::Value;
  Value value;       // Kind::Value
  std::string text;  // Kind::Error
  // Kind::Value: the value's count, which stays in the budget of all jobs
  // while its event waits to be sent.
  KeptCharge charge;
};

// How long the runner's stop waits for the script thread.
inline constexpr std::chrono::milliseconds kStopBound{500};

inline constexpr const char* kTimeoutText = "Lua script runner timeout:\n\tdeadline has elapsed";

// Runs the job's scripts on the calling event loop (which must be the only
// thread touching it) and gives the outcome; the state is closed before it
// returns. `deadline` stops busy code; waits are bounded by the caller.
asio::awaitable<JobOutcome> run_scripts(ScriptJob job,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);

// Runs the job under its time-out and reports its outcome through a copy of
// its emitter, which it then releases. A job that comes to start once the
// agent's stop has begun (the room for waiting events closed, or the
// runner's stop) is dropped without running: nothing of what it would do
// could be sent any more.
asio::awaitable<void> run_script_job(ScriptJob job);

class ScriptRunner {
 public:
  // The process-wide runner, created with its thread on the first call.
  static ScriptRunner& instance();

  // Hands the job to the script thread; never waits. A job that cannot be
  // handed over is dropped, which releases its emitter.
  void submit(ScriptJob job) const;

  // Stops the script thread for good (the agent's run, at its end): the job
  // running now is ended at its next instruction (as at its deadline, but
  // reporting nothing), the event loop stops and the calls on the blocking
  // pool are waited for, all within kStopBound. A thread that has not come
  // back by then (inside one long library call, or a blocking call that
  // still runs) is abandoned: `stop` returns without it, and once back it
  // sleeps for good where its job would stop. Jobs handed over earlier that
  // have not started, and those handed over later, are dropped. Does nothing
  // when no runner was ever made.
  static void stop();
  // After `stop`, once no other thread can hand completions to the script
  // thread any more: the jobs, the scripts' SNMP client and the cache (with
  // its purge task) are destroyed on the script thread, which then ends.
  // Nothing of an abandoned thread is destroyed: it all stays, with the
  // thread, until the process ends.
  static void release();
  // Whether `stop` went on without the thread. The process should then end
  // without its static destructors, which the thread may still reach.
  static bool abandoned();

 private:
  struct Loop;
  ScriptRunner();
  explicit ScriptRunner(std::pair<async::Sender<ScriptJob>, async::Receiver<ScriptJob>> channel);
  async::Sender<ScriptJob> jobs_;
  std::shared_ptr<Loop> loop_;
  platform::JoinableThread thread_;
};

// The replacement `print` of traced jobs: one Log event with the rendered
// arguments joined by tabs. Exposed for tests of the rendering.
std::string render_print_value(lua_State* L, int index);

}  // namespace va::script
