// The global functions of the script API: now, sleep, signal, with_timeout
// and update_source_args.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/async/timeout.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/value/datetime.hpp"
#include "core/src/value/shortened.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/emitter_value.hpp"
#include "script/src/runtime/modules.hpp"

namespace va::script {

namespace {

// Waits longer than this are cut to it: the clock cannot hold any wait a
// script may ask for, and the job's own time-out ends it long before.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

template <typename Duration>
std::chrono::steady_clock::duration capped(uint64_t count) {
  const auto longest = std::chrono::duration_cast<Duration>(kLongestWait).count();
  if (count > static_cast<uint64_t>(longest)) return kLongestWait;
  return Duration(static_cast<typename Duration::rep>(count));
}

int now_body(Args& a) {
  lua_pushnumber(a.state(), static_cast<lua_Number>(DateTime::now().unix_seconds()));
  return 1;
}

Operation sleep_op(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Completion([](lua_State*) { return 0; });
}

Operation sleep_body(Args& a) {
  return sleep_op(capped<std::chrono::seconds>(a.integer(1)));
}

int signal_body(Args& a) {
  // A long name shows its start and its length; the names the runner knows
  // ("SIG:RepeatPrevValue") are short and stay whole.
  const std::string cause = "SIG:" + shortened(a.text_view(1));
  lua_State* L = a.state();
  // Looked up as the runner looks it up at the end of a job: raw.
  lua_pushliteral(L, "_execution_done");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_isfunction(L, -1)) {
    lua_call(L, 0, 0);  // its error, if any, is the error of signal
  } else {
    lua_pop(L, 1);
  }
  a.fail(cause);
}

// The outcome of the function run by with_timeout, delivered to the caller.
Completion with_timeout_outcome(lua_State* co, int ref, int status, uint64_t ms) {
  return [co, ref, status, ms](lua_State* L) -> int {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);  // `co` stays alive until this call returns
    if (status == 0) {
      const int n = lua_gettop(co);
      luaL_checkstack(L, n, "too many results");
      lua_xmove(co, L, n);
      return n;
    }
    if (status == Driver::kBareYield) lua::raise(L, "attempt to yield from outside a coroutine");
    if (status == LUA_YIELD) {
      lua::raise(L, "Function execution timed out after " + std::to_string(ms) + "ms");
    }
    lua_xmove(co, L, 1);  // the error, unchanged
    return lua_error(L);
  };
}

// Levels of with_timeout one inside another, as many as Lua allows nested C
// calls: far more than any script needs, and each holds little (its
// coroutine, counted in the job's memory, and about 4 KiB of the call's
// frames).
constexpr int kMostTimeoutLevels = 200;
// The refusal, naming the bound above.
constexpr const char* kTooDeep = "with_timeout nested too deeply (at most 200 levels)";

// Holds one level in the job's count while the level's function runs.
class TimeoutLevel {
 public:
  explicit TimeoutLevel(JobContext& job) : job_(job) { ++job_.timeout_levels; }
  ~TimeoutLevel() { --job_.timeout_levels; }
  TimeoutLevel(const TimeoutLevel&) = delete;
  TimeoutLevel& operator=(const TimeoutLevel&) = delete;

 private:
  JobContext& job_;
};

Operation with_timeout_op(JobContext* job, lua_State* co, int ref, int nargs, uint64_t ms) {
  // A level inside another starts and ends through the event loop: run
  // inline, each level would start (and hand its outcome up) on top of the
  // stack of the one around it, so that the stack grew with the depth. The
  // outermost level, the common case, starts on the job's own shallow stack
  // and saves the two trips.
  const bool nested = job->timeout_levels > 0;
  TimeoutLevel level(*job);
  if (nested) co_await asio::post(asio::use_awaitable);
  // Other jobs may have held the thread meanwhile.
  if (job_must_stop(*job)) {
    co_return [ref](lua_State* L) -> int {
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
      stop_for_deadline(L);
    };
  }
  std::optional<int> status;
  {
    Driver driver(*job, co);
    status = co_await async::with_timeout(capped<std::chrono::milliseconds>(ms), driver.run(nargs));
  }
  if (nested) co_await asio::post(asio::use_awaitable);
  // LUA_YIELD marks the time-out: the abandoned coroutine stays suspended
  // and is collected once unreferenced.
  co_return with_timeout_outcome(co, ref, status ? *status : LUA_YIELD, ms);
}

Operation with_timeout_body(Args& a) {
  const uint64_t ms = a.integer(1);
  a.function(2);
  lua_State* L = a.state();
  JobContext& job = job_of(L);
  // Each level's coroutine is new and counts its instructions from nought,
  // so levels that each run briefly would never meet the instruction hook.
  stop_if_due(L);
  if (job.timeout_levels >= kMostTimeoutLevels) a.fail(kTooDeep);
  const bool has_arg = a.given(3);
  lua_State* co = lua_newthread(L);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, 2);
  if (has_arg) lua_pushvalue(L, 3);
  lua_xmove(L, co, has_arg ? 2 : 1);
  return with_timeout_op(&job, co, ref, has_arg ? 1 : 0, ms);
}

// The event waits to be sent after the call, so the key path and the value
// stay counted against the budget of all jobs until it leaves the agent's
// queues (emit_counted): a loop of calls faster than the link meets the
// memory error instead of growing the agent.
int update_source_args_body(Args& a) {
  lua_State* L = a.state();
  MemoryCharge copies(job_of(L));
  std::vector<std::string> key_path = a.text_list(1, copies);
  KeptCharge charge;
  charge.take_over(L, copies);
  lua::CountedValue value = a.counted_value(2);
  charge.take_over(L, value);
  auto emitter = emitter_of(L);
  if (!emitter) a.fail("error converting Lua nil to userdata (expected the job's emitter)");
  emit_counted(L, *emitter,
               Event(SetSourceArgsEvent{emitter->item_id(), std::move(key_path), std::move(value.value)}),
               std::move(charge));
  return 0;
}

}  // namespace

int time_now(Args& a) {
  return now_body(a);
}

void add_global_functions(ApiBuilder& api) {
  api.globals()
      .direct("now", &now_body)
      .suspending("sleep", &sleep_body)
      .direct("signal", &signal_body)
      .suspending("with_timeout", &with_timeout_body)
      .direct("update_source_args", &update_source_args_body);
}

}  // namespace va::script
