#include "script/src/runtime/runner.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "collector/src/events/queued_events.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "core/src/value/float_text.hpp"
#include "core/src/value/utf8.hpp"
#include "platform/src/os/memory.hpp"
#include "platform/src/os/thread.hpp"
#include "script/src/api/api.hpp"
#include "script/src/api/blocking_pool.hpp"
#include "script/src/api/watch.hpp"
#include "script/src/core_modules/cache.hpp"
#include "script/src/runtime/emitter_value.hpp"
#include "script/src/runtime/io_readers.hpp"
#include "script/src/runtime/modules.hpp"
#include "script/src/runtime/sandbox.hpp"
#include "snmp/src/client/client.hpp"

namespace va::script {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kThreadStack = std::size_t{2} << 20;
constexpr const char* kChunkName = "script";
// A job whose state held this much gives the freed memory back at its end;
// so does one that held half of what all jobs together may hold, when that is
// less (with a small "lua.memory_total" no job could reach the figure).
constexpr std::size_t kReleaseAfterPeak = std::size_t{64} << 20;
// Giving freed memory back walks the allocator's whole heap, which can cost
// more than the job itself (a third of a second after a job that decoded a
// 5 MiB document). Large jobs that end in quick succession share one
// release, at most one per this interval; the last of them still gets its
// release, at the interval's end.
constexpr std::chrono::seconds kReleaseInterval(10);
// A job given no time (a time-out of 0 s) still runs until its first wait,
// so that a script that never waits gives its value; its busy code, counted
// from the job's start, is stopped after this much as any job's is at its
// deadline (a job that ends later gives no value).
constexpr std::chrono::milliseconds kNoTimeBudget(100);

// Per script thread: the jobs of one thread end one after another.
struct ReleaseSchedule {
  std::optional<Clock::time_point> last;
  bool pending = false;
};
thread_local ReleaseSchedule t_release;

asio::awaitable<void> release_at(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
  platform::release_free_memory();
  t_release.last = Clock::now();
  t_release.pending = false;
}

void release_after_large_job(const asio::any_io_executor& executor) {
  auto& schedule = t_release;
  if (schedule.pending) return;
  if (!schedule.last || Clock::now() - *schedule.last >= kReleaseInterval) {
    platform::release_free_memory();
    schedule.last = Clock::now();
    return;
  }
  // The timer goes with the thread's context when the runner stops first.
  schedule.pending = true;
  async::spawn(executor, release_at(*schedule.last + kReleaseInterval));
}

// Lua calls this where an error has no protected call to go to (an
// allocation outside one); ending the job beats ending the process.
struct LuaPanic {};
int throw_on_panic(lua_State*) {
  throw LuaPanic{};
}

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

JobOutcome error_outcome(std::string text) {
  JobOutcome o;
  o.kind = JobOutcome::Kind::Error;
  o.text = std::move(text);
  return o;
}

JobOutcome timed_out_outcome() {
  return JobOutcome{JobOutcome::Kind::TimedOut, {}, {}, {}};
}

JobOutcome memory_outcome() {
  return error_outcome("memory error: not enough memory");
}

// The text of a string or number error object (without converting it in place).
std::optional<std::string> message_of(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return std::string(s, len);
  }
  if (t == LUA_TNUMBER) {
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, index));
    return std::string(buf);
  }
  return std::nullopt;
}

// The outcome of a failed run: the error object on top of `L`, raised with
// `status`; `trace` is the traceback where it was raised, if known.
JobOutcome failure_outcome(JobContext& job, lua_State* L, int status, const std::string& trace) {
  if (job.killed) return timed_out_outcome();
  if (status == Driver::kBareYield) {
    return error_outcome("runtime error: attempt to yield from outside a coroutine");
  }
  if (HostError* e = test_host_error(L, -1)) {
    if (e->cause() == "SIG:RepeatPrevValue") return JobOutcome{JobOutcome::Kind::RepeatPrevValue, {}, {}, {}};
    return error_outcome(e->text());
  }
  auto message = message_of(L, -1);
  if (status == LUA_ERRMEM || (job.memory_refused && message == "not enough memory")) {
    return error_outcome("memory error: " + message.value_or("not enough memory"));
  }
  std::string text = "runtime error: ";
  if (message) {
    text += *message;
  } else {
    text += std::string("(error object is a ") + lua_type_name(L, -1) + " value)";
  }
  if (!trace.empty()) {
    text += "\n";
    text += trace;
  }
  return error_outcome(std::move(text));
}

// Message handler for calls on the main state: a traceback for text errors.
int add_traceback(lua_State* L) {
  if (auto message = message_of(L, 1)) {
    std::string text = *message + "\n" + traceback(L, 1);
    lua_pushlstring(L, text.data(), text.size());
  } else {
    lua_settop(L, 1);
  }
  return 1;
}

// --- print -------------------------------------------------------------------------

void append_number(std::string& out, double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  double t = std::trunc(x);
  if (x >= -kTwo63 && x < kTwo63 && std::fabs(x - t) < 0x1p-52) {
    out += std::to_string(static_cast<int64_t>(t));
    return;
  }
  write_float_display(out, x);
}

// The line is counted whole before any of it is made (its arguments may be
// one long text many times), and waits to be sent after the call: counted
// until it leaves. A C++ failure (the process itself out of memory) is the
// job's memory error: nothing but Lua's own errors may leave a function Lua
// calls.
int lua_print(lua_State* L) {
  auto emitter = emitter_of(L);
  if (!emitter)
    raise_host_error(L, "error converting Lua nil to userdata (expected the job's emitter)", "print");
  const int n = lua_gettop(L);
  std::size_t size = 0;
  for (int i = 1; i <= n; ++i) {
    std::size_t piece = 32;  // the forms of other values are shorter
    if (lua_type(L, i) == LUA_TSTRING) {
      size_t len = 0;
      const char* s = lua_tolstring(L, i, &len);
      piece = utf8_lossy_size(std::string_view(s, len));
    }
    size += piece + 1;
  }
  MemoryCharge copy(job_of(L));
  copy.add_or_raise(L, size + 1);
  bool out_of_memory = false;
  try {
    std::string message;
    message.reserve(size);
    for (int i = 1; i <= n; ++i) {
      if (i > 1) message += '\t';
      if (lua_type(L, i) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, i, &len);
        append_utf8_lossy(message, std::string_view(s, len));
      } else {
        message += render_print_value(L, i);
      }
    }
    KeptCharge charge;
    charge.take_over(L, copy);
    emit_counted(L, *emitter,
                 Event(LogEvent{emitter->item_id(), std::nullopt, DateTime::now(), std::move(message)}),
                 std::move(charge));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) raise_memory_error(L);
  return 0;
}

// --- the job -----------------------------------------------------------------------

// The globals every state builds on first use: the rarely used standard
// libraries, the API's global functions and its module tables.
const LazyGlobals& lazy_globals() {
  static const LazyGlobals lazy = [] {
    LazyGlobals l;
    add_sandboxed_lazy_libs(l);
    add_api_globals(l, api_description());
    return l;
  }();
  return lazy;
}

// The Lua state and everything set up in it before the first script.
std::expected<void, lua::LuaError> prepare_state(lua_State* L, ScriptJob& job) {
  RunningState running(L);
  return lua::protect(L, 0, 0, [&](lua_State* S) {
    open_sandboxed_libs(S);
    install_conversion_budget(S);
    register_lua_api(S, api_description(), job.ident);
    install_lazy_globals(S, lazy_globals());
    store_emitter(S, std::move(job.emitter));
    if (job.enable_trace) {
      lua_pushcfunction(S, lua_print);
      lua_setglobal(S, "print");
    }
    if (job.globals) {
      for (const auto& entry : *job.globals) {
        lua::push_value(S, entry.value);
        lua_setfield(S, LUA_GLOBALSINDEX, entry.key.str().c_str());
      }
    }
    return 0;
  });
}

JobOutcome setup_failure(const lua::LuaError& e) {
  if (e.kind == lua::LuaError::Kind::Memory) return memory_outcome();
  return error_outcome("runtime error: " + e.message);
}

asio::awaitable<JobOutcome> run_all(ScriptJob& job, JobContext& ctx, lua_State* L) {
  if (auto prepared = prepare_state(L, job); !prepared) co_return setup_failure(prepared.error());

  // Counted against the job's memory until the job ends.
  lua::CountedValue result;
  for (const Text& script : job.scripts) {
    std::string_view code = script.view();
    if (!code.empty() && code[0] == LUA_SIGNATURE[0]) {
      co_return error_outcome("syntax error: [string \"script\"]: binary chunks are not accepted");
    }
    if (int status = luaL_loadbuffer(L, code.data(), code.size(), kChunkName); status != 0) {
      if (status == LUA_ERRMEM) co_return memory_outcome();
      co_return error_outcome("syntax error: " + message_of(L, -1).value_or("?"));
    }
    // The script runs as a coroutine kept on the main stack while it runs.
    lua_State* co = nullptr;
    auto made = lua::protect(L, 1, 1, [&](lua_State* S) {
      co = lua_newthread(S);
      lua_pushvalue(S, 1);
      lua_xmove(S, co, 1);
      return 1;
    });
    if (!made) co_return setup_failure(made.error());

    int status = 0;
    {
      Driver driver(ctx, co);
      status = co_await driver.run(0);
    }
    // Stopped by its deadline, the job gives nothing else, even where the
    // script went on to its end.
    if (ctx.killed) co_return timed_out_outcome();
    // A script that returns at or after the deadline has run out of time
    // too: the job goes no further (no conversion, no later script, no
    // `_execution_done`) and gives no value.
    if (status == 0 && job_must_stop(ctx)) co_return timed_out_outcome();
    if (status != 0) {
      std::string trace;
      if (status != Driver::kBareYield && status != LUA_ERRMEM && !test_host_error(co, -1)) {
        trace = traceback(co, 0);
      }
      co_return failure_outcome(ctx, co, status, trace);
    }
    // The first result, nil when there is none.
    if (lua_gettop(co) == 0) {
      result = lua::CountedValue();
    } else {
      lua_settop(co, 1);
      lua_xmove(co, L, 1);
      result = lua::CountedValue();  // the previous script's goes first
      std::optional<std::expected<lua::CountedValue, lua::LuaError>> read;
      RunningState running(L);
      auto converted = lua::protect(L, 1, 0, [&](lua_State* S) {
        read = lua::read_counted_value(S, 1);
        return 0;
      });
      // Stopped at its deadline while converting, the job gives no value.
      if (ctx.killed) co_return timed_out_outcome();
      if (!converted) co_return setup_failure(converted.error());
      if (!*read) {
        if (read->error().kind == lua::LuaError::Kind::Memory) co_return memory_outcome();
        co_return error_outcome("runtime error: " + read->error().message);
      }
      result = std::move(**read);
    }
    lua_pop(L, 1);  // the coroutine
  }

  // `_execution_done`, as an ordinary call on the main state, under the
  // job's deadline like the scripts. Looked up raw: an __index the script
  // gave its globals would run here unprotected, and its error would end the
  // job as if memory had run out.
  lua_pushcfunction(L, add_traceback);
  lua_pushliteral(L, "_execution_done");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_isfunction(L, -1)) {
    int status = 0;
    {
      RunningState running(L);
      status = lua_pcall(L, 0, 0, -2);
    }
    if (status != 0) co_return failure_outcome(ctx, L, status, {});
  }
  // Done at or after the deadline: as a script that returns then.
  if (ctx.killed || job_must_stop(ctx)) co_return timed_out_outcome();
  lua_settop(L, 0);
  JobOutcome outcome{JobOutcome::Kind::Value, {}, {}, {}};
  outcome.charge.take_over(L, result);
  outcome.value = std::move(result.value);
  co_return outcome;
}

std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> timeout) {
  if (!timeout) return std::nullopt;
  const auto now = Clock::now();
  if (*timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + *timeout;
}

asio::awaitable<void> serve(async::Receiver<ScriptJob> jobs) {
  auto ex = co_await asio::this_coro::executor;
  while (auto job = co_await jobs.recv()) {
    async::spawn(ex, run_script_job(std::move(*job)));
  }
}

}  // namespace

std::string render_print_value(lua_State* L, int index) {
  std::string out;
  switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: append_number(out, lua_tonumber(L, index)); return out;
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return utf8_lossy(std::string_view(s, len));
    }
    case LUA_TTABLE: return "<table>";
    case LUA_TFUNCTION: return "<function>";
    case LUA_TTHREAD: return "<thread>";
    case LUA_TUSERDATA: return test_host_error(L, index) != nullptr ? "<error>" : "<userdata>";
    case LUA_TLIGHTUSERDATA: return "<userdata>";
    default: return "<other>";
  }
}

asio::awaitable<JobOutcome> run_scripts(ScriptJob job, std::optional<Clock::time_point> deadline) {
  JobContext ctx;
  ctx.executor = co_await asio::this_coro::executor;
  ctx.memory_limit = job.memory_limit;
  ctx.memory_total = job.memory_total;
  ctx.deadline = deadline;
  // A large job leaves its pages with the allocator, which keeps them for
  // the process; they go back to the system once the state is closed, also
  // when the job is abandoned at its deadline.
  struct ReleaseAfterLargeJob {
    const JobContext& ctx;
    ~ReleaseAfterLargeJob() {
      if (ctx.memory_peak >= std::min(kReleaseAfterPeak, ctx.memory_total / 2)) {
        release_after_large_job(ctx.executor);
      }
    }
  } release_after{ctx};
  JobOutcome outcome;
  try {
    StatePtr state(lua_newstate(job_alloc, &ctx));
    if (!state) co_return memory_outcome();
    ctx.main = state.get();
    lua_atpanic(ctx.main, throw_on_panic);
    install_deadline_hook(ctx.main);
    outcome = co_await run_all(job, ctx, ctx.main);
    // What the job's prints left in its standard output's buffer is written
    // under its deadline; a job still writing there at its deadline has run
    // out of time, as one that returns then.
    if (!finish_standard_output(ctx.main) && outcome.kind != JobOutcome::Kind::Error) {
      outcome = timed_out_outcome();
    }
  } catch (const LuaPanic&) {
    outcome = ctx.killed ? timed_out_outcome() : memory_outcome();
  } catch (const std::bad_alloc&) {
    outcome = memory_outcome();
  }
  // Out of time because the stop cut the job short: the script did not run
  // too long, and the server must not read that it did.
  if (outcome.kind == JobOutcome::Kind::TimedOut && job_ended_by_stop(ctx)) {
    outcome = JobOutcome{JobOutcome::Kind::Stopped, {}, {}, {}};
  }
  // The state is closed here, before the outcome is reported; the job's
  // emitter, if it never reached the state, goes now too.
  job.emitter.release();
  co_return outcome;
}

asio::awaitable<void> run_script_job(ScriptJob job) {
  // A job queued behind a busy one may come to start after the stop has
  // begun; run now, its side effects would happen and its outcome be lost.
  if (!queued_events().is_open() || scripts_interrupted()) {
    job.emitter.release();
    co_return;
  }
  MessageEmitter report = job.emitter;
  const auto deadline = deadline_after(job.timeout);
  // What stops busy code: the deadline, or for a job given no time the
  // budget it has until its first wait.
  auto busy_until = deadline;
  if (job.timeout && *job.timeout <= Clock::duration::zero()) busy_until = Clock::now() + kNoTimeBudget;
  std::optional<JobOutcome> outcome;
  if (deadline) {
    // The deadline counts from here, also while the job is busy before it
    // first waits.
    outcome = co_await async::with_deadline(*deadline, run_scripts(std::move(job), busy_until));
  } else {
    outcome = co_await run_scripts(std::move(job), std::nullopt);
  }
  if (!outcome || outcome->kind == JobOutcome::Kind::TimedOut) {
    report.error(kTimeoutText);
  } else if (outcome->kind == JobOutcome::Kind::Stopped) {
    // Ends as a run the stop cut: its item is done, with nothing to report.
  } else {
    switch (outcome->kind) {
      case JobOutcome::Kind::Value:
        report.emit_value(std::move(outcome->value), event_charge(std::move(outcome->charge)));
        break;
      case JobOutcome::Kind::RepeatPrevValue:
        report.emit(Event(RepeatPreviousValueEvent{report.item_id()}));
        break;
      case JobOutcome::Kind::Error: report.error(outcome->text); break;
      case JobOutcome::Kind::TimedOut:
      case JobOutcome::Kind::Stopped: break;
    }
  }
  report.release();
}

// The script thread's event loop, shared with the runner so that `stop` and
// `release` can end it. The thread destroys the context itself, so that the
// jobs' frames (and their Lua states) go on the thread they ran on.
struct ScriptRunner::Loop {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<asio::io_context> context;
  bool stop_requested = false;
  bool stopped = false;  // the loop has returned, the blocking pool is idle
  bool release_requested = false;
  bool released = false;  // the context and what belongs to it are gone
  // The thread did not come back within kStopBound: it and everything that
  // belongs to it are left to the end of the process.
  bool abandoned = false;
};

namespace {

std::atomic<ScriptRunner*> g_runner{nullptr};

}  // namespace

ScriptRunner& ScriptRunner::instance() {
  // Never destroyed: producers may still hand jobs over while the process
  // ends; after `stop` those jobs are dropped.
  static ScriptRunner* runner = [] {
    auto* built = new ScriptRunner();
    g_runner.store(built, std::memory_order_release);
    return built;
  }();
  return *runner;
}

ScriptRunner::ScriptRunner() : ScriptRunner(async::channel<ScriptJob>()) {}

ScriptRunner::ScriptRunner(std::pair<async::Sender<ScriptJob>, async::Receiver<ScriptJob>> channel)
    : jobs_(std::move(channel.first)), loop_(std::make_shared<Loop>()) {
  loop_->context.emplace(1);
  auto body = [loop = loop_, rx = std::make_shared<async::Receiver<ScriptJob>>(std::move(channel.second))]() {
    asio::io_context& context = *loop->context;
    {
      // The loop runs until `stop`, also while no job waits.
      auto work = asio::make_work_guard(context);
      async::ScopedExecutor current(context.get_executor());
      async::spawn(context.get_executor(), serve(std::move(*rx)));
      context.run();
    }
    // Calls on the blocking pool hand their results to this context: they
    // end before anything of it goes.
    stop_blocking_pool();
    std::unique_lock lock(loop->mutex);
    loop->stopped = true;
    loop->changed.notify_all();
    // Other threads may still hold completions for this context; it stays
    // until they are stopped too.
    loop->changed.wait(lock, [&] { return loop->release_requested; });
    // The scripts' SNMP client has its sockets on this context, and the
    // cache's purge task runs on it.
    snmp::release_lua_snmp_client();
    loop->context.reset();
    cache::release_cache();
    loop->released = true;
    loop->changed.notify_all();
  };
  auto thread = platform::JoinableThread::start(kThreadStack, std::move(body));
  if (!thread) {
    log::error("lua", "failed to spawn thread: {}", thread.error().message());
    std::fprintf(stderr, "failed to spawn thread: %s\n", thread.error().message().c_str());
    std::abort();
  }
  thread_ = std::move(*thread);
}

void ScriptRunner::stop() {
  auto* runner = g_runner.load(std::memory_order_acquire);
  if (runner == nullptr) return;
  // The job running now stops at its next instruction.
  interrupt_scripts();
  auto& loop = *runner->loop_;
  std::unique_lock lock(loop.mutex);
  if (loop.abandoned) return;
  if (!loop.stop_requested) loop.context->stop();
  loop.stop_requested = true;
  if (loop.changed.wait_for(lock, kStopBound, [&loop] { return loop.stopped; })) return;
  // Still inside one library call, or a call on the blocking pool still
  // runs: the stop goes on without the thread.
  loop.abandoned = true;
  park_scripts();
  log::warn("lua", "the script thread did not stop within {} ms; it is left to the end of the process",
            std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound).count());
}

bool ScriptRunner::abandoned() {
  auto* runner = g_runner.load(std::memory_order_acquire);
  if (runner == nullptr) return false;
  std::lock_guard lock(runner->loop_->mutex);
  return runner->loop_->abandoned;
}

void ScriptRunner::release() {
  auto* runner = g_runner.load(std::memory_order_acquire);
  if (runner == nullptr) return;
  stop();
  auto& loop = *runner->loop_;
  std::unique_lock lock(loop.mutex);
  // What belongs to an abandoned thread is never destroyed under it.
  if (loop.abandoned) return;
  loop.release_requested = true;
  loop.changed.notify_all();
  loop.changed.wait(lock, [&loop] { return loop.released; });
  lock.unlock();
  // The thread ends right after; joining it lets its thread-local state (the
  // crypto library's per-thread random generator among it) go before the
  // process does.
  runner->thread_.join();
}

void ScriptRunner::submit(ScriptJob job) const {
  // A closed channel hands the job back; dropping it releases its emitter.
  (void)jobs_.send(std::move(job));
}

}  // namespace va::script
