#include "script/src/api/host.hpp"

#include "script/src/api/block_pool.hpp"
#include "script/src/api/watch.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "core/src/value/shortened.hpp"
#include "core/src/value/utf8.hpp"

namespace va::script {

namespace {

const char kSentinelKey = 0;

// Instructions between two looks at the clock while code is busy.
constexpr int kHookPeriod = 10000;
// The hook of a job that is due: at its next instruction and at its next
// function call, also of a C function. A chain of C functions calling C
// functions (table.foreach given table.foreach, a gsub whose table's
// __index is a C function, pcall given pcall) runs no instruction, but each
// of its calls passes the call hook. Only while armed: in normal running the
// call hook would cost every call.
constexpr int kArmedMask = LUA_MASKCALL | LUA_MASKCOUNT;

// Host frames: the small Lua wrappers around suspending functions.
constexpr std::string_view kHostChunk = "=[host]";

const HostFunction* host_function_at(lua_State* L, int funcindex);

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_parked{false};

bool deadline_passed(const JobContext& job) {
  return job.deadline && std::chrono::steady_clock::now() >= *job.deadline;
}

void deadline_hook(lua_State* L, lua_Debug* /*ar*/) {
  stop_if_due(L);
  // Armed for the next instruction by a signal that came late (the job it
  // was meant for has stopped, or this one's deadline is still ahead): back
  // to the usual period, so that the job does not pay for a look at every
  // instruction and call.
  if (lua_gethookmask(L) != LUA_MASKCOUNT || lua_gethookcount(L) != kHookPeriod) {
    lua_sethook(L, deadline_hook, LUA_MASKCOUNT, kHookPeriod);
  }
}

std::string utf8_error_text(std::string_view bytes) {
  const std::size_t index = utf8_valid_prefix(bytes);
  const auto len = utf8_error_length(bytes, index);
  if (!len) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(*len) + " bytes from index " + std::to_string(index);
}

}  // namespace

Driver* JobContext::driver_for(lua_State* L) const {
  // Newest first: the coroutine that suspends or resumes is nearly always
  // the innermost of nested with_timeout calls.
  for (auto d = drivers.rbegin(); d != drivers.rend(); ++d) {
    if ((*d)->thread() == L) return *d;
  }
  return nullptr;
}

JobContext& job_of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<JobContext*>(ud);
}

namespace {
std::atomic<std::size_t> all_jobs_memory{0};
// The part of it that kept values hold, apart from any job.
std::atomic<std::size_t> kept_memory{0};
}  // namespace

std::size_t script_memory_in_use() {
  return all_jobs_memory.load(std::memory_order_relaxed);
}

std::size_t script_memory_kept() {
  return kept_memory.load(std::memory_order_relaxed);
}

bool account_memory(JobContext& job, std::size_t osize, std::size_t nsize) {
  if (nsize <= osize) {
    job.memory_used -= osize - nsize;
    all_jobs_memory.fetch_sub(osize - nsize, std::memory_order_relaxed);
    return true;
  }
  const std::size_t growth = nsize - osize;
  if (growth > job.memory_limit - std::min(job.memory_used, job.memory_limit)) {
    job.memory_refused = true;
    return false;
  }
  // Jobs on other threads (tests run states beside the runner) may grow at
  // the same moment: the budget is taken by compare and swap.
  std::size_t all = all_jobs_memory.load(std::memory_order_relaxed);
  do {
    if (growth > job.memory_total - std::min(all, job.memory_total)) {
      job.memory_refused = true;
      return false;
    }
  } while (!all_jobs_memory.compare_exchange_weak(all, all + growth, std::memory_order_relaxed));
  job.memory_used += growth;
  job.memory_peak = std::max(job.memory_peak, job.memory_used);
  ++job.growths;
  return true;
}

// Two steps: the accounting against the job's cap and the budget of all jobs
// first, then the memory itself from the block pool.
void* job_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* job = static_cast<JobContext*>(ud);
  if (!account_memory(*job, osize, nsize)) return nullptr;
  if (nsize == 0) {
    pooled_realloc(ptr, osize, 0);
    return nullptr;
  }
  void* p = pooled_realloc(ptr, osize, nsize);
  if (p == nullptr) account_memory(*job, nsize, osize);  // a failed call changes nothing
  return p;
}

std::size_t text_bytes(std::size_t size) {
  // A text within the short-string room holds nothing beyond its header.
  if (size <= std::string().capacity()) return 0;
  return size + 1;
}

std::size_t texts_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = texts.capacity() * sizeof(std::string);
  for (const auto& t : texts) bytes += text_bytes(t.capacity());
  return bytes;
}

void raise_memory_error(lua_State* L) {
  job_of(L).memory_refused = true;  // also where the bound was not the job's
  lua::raise(L, "not enough memory");
}

void MemoryCharge::add_or_raise(lua_State* L, std::size_t bytes) {
  if (!add(bytes)) raise_memory_error(L);
}

std::size_t memory_room(const JobContext& job) {
  const std::size_t all = all_jobs_memory.load(std::memory_order_relaxed);
  return std::min(job.memory_limit - std::min(job.memory_used, job.memory_limit),
                  job.memory_total - std::min(all, job.memory_total));
}

BufferCharge::BufferCharge(const JobContext& job)
    : job_room_(job.memory_limit - std::min(job.memory_used, job.memory_limit)), total_(job.memory_total) {}

BufferCharge::~BufferCharge() {
  if (const std::size_t held = bytes_.load(std::memory_order_relaxed); held != 0) {
    all_jobs_memory.fetch_sub(held, std::memory_order_relaxed);
  }
}

bool BufferCharge::add(std::size_t bytes) noexcept {
  std::size_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > job_room_ - std::min(held, job_room_)) {
      refused_.store(true, std::memory_order_relaxed);
      return false;
    }
  } while (!bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  std::size_t all = all_jobs_memory.load(std::memory_order_relaxed);
  do {
    if (bytes > total_ - std::min(all, total_)) {
      bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      refused_.store(true, std::memory_order_relaxed);
      return false;
    }
  } while (!all_jobs_memory.compare_exchange_weak(all, all + bytes, std::memory_order_relaxed));
  return true;
}

bool MemoryCharge::take_over(BufferCharge& buffer) {
  if (job_ == nullptr) return false;
  JobContext& job = *job_;
  const std::size_t held = buffer.bytes_.load(std::memory_order_relaxed);
  if (held > job.memory_limit - std::min(job.memory_used, job.memory_limit)) {
    job.memory_refused = true;
    return false;
  }
  buffer.bytes_.fetch_sub(held, std::memory_order_relaxed);
  job.memory_used += held;
  job.memory_peak = std::max(job.memory_peak, job.memory_used);
  bytes_ += held;
  return true;
}

void KeptCharge::reset() noexcept {
  if (bytes_ == 0) return;
  kept_memory.fetch_sub(bytes_, std::memory_order_relaxed);
  all_jobs_memory.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

Completion memory_error_completion() {
  return [](lua_State* L) -> int {
    job_of(L).memory_refused = true;  // also where the bound was the job's room
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  };
}

namespace {

// Stateless: the job is found from the state.
class JobConversionBudget final : public lua::ConversionBudget {
 public:
  bool take(lua_State* L, std::size_t bytes) override { return account_memory(job_of(L), 0, bytes); }
  void give_back(lua_State* L, std::size_t bytes) noexcept override { account_memory(job_of(L), bytes, 0); }
  void check_stop(lua_State* L) override { stop_if_due(L); }
};

JobConversionBudget g_conversion_budget;

}  // namespace

void install_conversion_budget(lua_State* L) {
  lua::set_conversion_budget(L, &g_conversion_budget);
}

bool KeptCharge::add(lua_State* L, std::size_t bytes) {
  JobContext& job = job_of(L);
  if (!account_memory(job, 0, bytes)) return false;
  // Kept apart from the job: the bytes stay only in the budget of all jobs.
  job.memory_used -= bytes;
  kept_memory.fetch_add(bytes, std::memory_order_relaxed);
  bytes_ += bytes;
  return true;
}

void KeptCharge::add_or_raise(lua_State* L, std::size_t bytes) {
  if (!add(L, bytes)) lua::raise(L, "not enough memory");
}

void KeptCharge::take_over(lua_State* L, lua::CountedValue& value) {
  // Only a count kept by the jobs' budget is in the budget of all jobs.
  if (value.budget() != &g_conversion_budget) return;
  const std::size_t bytes = value.release();
  kept_memory.fetch_add(bytes, std::memory_order_relaxed);
  bytes_ += bytes;
  JobContext& job = job_of(L);
  job.memory_used -= std::min(bytes, job.memory_used);
}

void KeptCharge::take_over(lua_State* L, MemoryCharge& charge) {
  const std::size_t bytes = charge.release();
  kept_memory.fetch_add(bytes, std::memory_order_relaxed);
  bytes_ += bytes;
  JobContext& job = job_of(L);
  job.memory_used -= std::min(bytes, job.memory_used);
}

bool JobJsonRoom::make_room(std::string& out, std::size_t needed) {
  // Doubling, as the string itself would grow, but counted first.
  const std::size_t want = std::max(out.size() + needed, out.capacity() * 2);
  if (!charge_.resize(want)) return false;
  out.reserve(want);
  return true;
}

bool JobJsonRoom::go_on() {
  return !job_must_stop(*job_);
}

bool JobJsonBudget::must_stop() {
  return job_must_stop(*job_);
}

void raise_if_budget_ended(lua_State* L, const JsonError& error) {
  if (error.code == JsonError::Code::Stopped) stop_for_deadline(L);
  // The charge refused has marked the job, so it reports the memory error.
  if (error.code == JsonError::Code::OutOfMemory) lua::raise(L, "not enough memory");
}

void push_deadline_sentinel(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kSentinelKey));
}

bool is_deadline_sentinel(lua_State* L, int index) {
  return lua_islightuserdata(L, index) && lua_touserdata(L, index) == &kSentinelKey;
}

void interrupt_scripts() {
  g_interrupted.store(true, std::memory_order_seq_cst);
  wake_running_scripts();
}

void park_scripts() {
  g_parked.store(true, std::memory_order_relaxed);
}

bool scripts_interrupted() {
  return g_interrupted.load(std::memory_order_relaxed);
}

bool scripts_parked() {
  return g_parked.load(std::memory_order_relaxed);
}

void arm_deadline_hook(lua_State* L) {
  // Lua's own stand-alone interpreter sets the hook from its signal handler
  // the same way (its call hook included): the hook's fields are set,
  // nothing is allocated.
  lua_sethook(L, deadline_hook, kArmedMask, 1);
}

bool job_must_stop(lua_State* L) {
  return job_must_stop(job_of(L));
}

bool job_must_stop(const JobContext& job) {
  return job.killed || g_interrupted.load(std::memory_order_relaxed) || deadline_passed(job);
}

bool job_ended_by_stop(const JobContext& job) {
  if (job.killed || job.ended_by_stop) return job.ended_by_stop;
  return g_interrupted.load(std::memory_order_relaxed) && !deadline_passed(job);
}

void stop_for_deadline(lua_State* L) {
  // A thread the runner's stop went on without does nothing more once it
  // comes back: what it would unwind into belongs to a process that is
  // ending.
  if (g_parked.load(std::memory_order_relaxed)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  JobContext& job = job_of(L);
  // The cause is the one that stopped the job first.
  if (!job.killed) job.ended_by_stop = job_ended_by_stop(job);
  job.killed = true;
  // From now on every instruction and every call of the job's coroutines
  // raises again, so a pcall that caught the sentinel gives the script no
  // instruction or C function to go on with: this one, the main state, the
  // scripts the host drives (one of them may have resumed this one) and, as
  // they inherit the hook of the one that makes them, coroutines made later.
  lua_sethook(L, deadline_hook, kArmedMask, 1);
  if (job.main != nullptr && job.main != L) lua_sethook(job.main, deadline_hook, kArmedMask, 1);
  for (Driver* d : job.drivers) {
    if (d->thread() != L) lua_sethook(d->thread(), deadline_hook, kArmedMask, 1);
  }
  push_deadline_sentinel(L);
  lua_error(L);
  __builtin_unreachable();
}

void stop_for_agent_stop(lua_State* L) {
  // Marked first: stop_for_deadline keeps a cause already set.
  JobContext& job = job_of(L);
  if (!job.killed) job.ended_by_stop = true;
  stop_for_deadline(L);
}

void stop_if_due(lua_State* L) {
  if (job_must_stop(L)) stop_for_deadline(L);
}

void install_deadline_hook(lua_State* L) {
  lua_sethook(L, deadline_hook, LUA_MASKCOUNT, kHookPeriod);
}

HostError* test_host_error(lua_State* L, int index) {
  return lua::test_userdata<HostError>(L, index, kHostErrorType);
}

const char* lua_type_name(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t == LUA_TLIGHTUSERDATA) return "lightuserdata";
  return lua_typename(L, t);
}

std::string traceback(lua_State* L, int level, std::string_view function_name) {
  constexpr int kFirst = 12;  // frames shown before the gap of a deep stack
  constexpr int kLast = 10;   // and after it
  std::string out = "stack traceback:";
  if (!function_name.empty()) {
    out += "\n\t[C]: in function '";
    out += function_name;
    out += "'";
  }
  lua_Debug ar;
  int shown = 0;
  for (int l = level; lua_getstack(L, l, &ar); ++l) {
    if (shown == kFirst) {
      // Skip to the last frames when the stack is deep.
      lua_Debug probe;
      int depth = l;
      while (lua_getstack(L, depth + 1, &probe)) ++depth;
      if (depth - l >= kLast + 1) {
        out += "\n\t...";
        l = depth - kLast;
        if (!lua_getstack(L, l, &ar)) break;
      }
    }
    lua_getinfo(L, "Snlf", &ar);
    const HostFunction* host = host_function_at(L, -1);
    lua_pop(L, 1);
    if (ar.source != nullptr && kHostChunk == ar.source) continue;
    ++shown;
    if (host != nullptr) {
      out += "\n\t[C]: in function '" + host->name + "'";
      continue;
    }
    out += "\n\t";
    out += ar.short_src;
    out += ":";
    if (ar.currentline > 0) {
      out += std::to_string(ar.currentline);
      out += ":";
    }
    if (ar.namewhat != nullptr && *ar.namewhat != '\0') {
      // A name from the script's own text (a field's key) may be of any
      // length: a long one shows its start.
      out += " in function '";
      append_shortened(out, ar.name != nullptr ? ar.name : "?");
      out += "'";
    } else if (ar.what != nullptr && *ar.what == 'm') {
      out += " in main chunk";
    } else if (ar.what != nullptr && (*ar.what == 'C' || *ar.what == 't')) {
      out += " ?";
    } else {
      out += " in function <";
      out += ar.short_src;
      out += ":";
      out += std::to_string(ar.linedefined);
      out += ">";
    }
  }
  return out;
}

std::string HostError::text() const {
  std::string out(cause());
  if (traceback_size_ != 0) {
    out += '\n';
    out += traceback();
  }
  return out;
}

HostError& HostError::push(lua_State* L, std::string_view cause, std::string_view traceback) {
  if (luaL_newmetatable(L, kHostErrorType)) {
    // The texts live in the userdata's own block, so there is nothing to
    // destroy: no __gc.
    lua_pushcfunction(L, [](lua_State* S) -> int {
      const HostError* e = test_host_error(S, 1);
      if (e == nullptr) {
        lua_pushliteral(S, "");
        return 1;
      }
      // Made in Lua, so the text too is counted as the job's.
      lua_pushlstring(S, e->cause().data(), e->cause().size());
      if (!e->traceback().empty()) {
        lua_pushliteral(S, "\n");
        lua_pushlstring(S, e->traceback().data(), e->traceback().size());
        lua_concat(S, 3);
      }
      return 1;
    });
    lua_setfield(L, -2, "__tostring");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  void* mem = lua_newuserdata(L, sizeof(HostError) + cause.size() + traceback.size());
  auto* error = new (mem) HostError(cause.size(), traceback.size());
  std::copy(cause.begin(), cause.end(), error->chars());
  std::copy(traceback.begin(), traceback.end(), error->chars() + cause.size());
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
  return *error;
}

void raise_host_error(lua_State* L, std::string cause, std::string_view function_name) {
  std::string trace = traceback(L, function_name.empty() ? 0 : 1, function_name);
  HostError::push(L, cause, trace);
  lua_error(L);
  __builtin_unreachable();
}

// --- Host functions ----------------------------------------------------------------

namespace {

const HostFunction& function_of(lua_State* L) {
  return *static_cast<const HostFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The host function behind the C function at `funcindex`, if it is one.
const HostFunction* host_function_at(lua_State* L, int funcindex) {
  lua_CFunction f = lua_tocfunction(L, funcindex);
  if (f != call_direct && f != call_suspending && f != call_finish) return nullptr;
  if (lua_getupvalue(L, funcindex, 1) == nullptr) return nullptr;
  const auto* fn = static_cast<const HostFunction*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return fn;
}

}  // namespace

// Host code that throws a C++ exception fails its call like any host error,
// and one that found the process out of memory with the job's memory error.
// Lua's own errors are no std::exception and pass through untouched.
int call_direct(lua_State* L) {
  const HostFunction& fn = function_of(L);
  std::string failure;
  bool out_of_memory = false;
  try {
    Args args(L, fn.name);
    return fn.direct(args);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (out_of_memory) raise_memory_error(L);
  raise_host_error(L, std::move(failure), fn.name);
}

int call_suspending(lua_State* L) {
  const HostFunction& fn = function_of(L);
  std::optional<Operation> op;
  std::string failure;
  bool out_of_memory = false;
  try {
    Args args(L, fn.name);
    if (fn.stepping != nullptr) {
      Step step = fn.stepping(args);
      if (auto* done = std::get_if<Completion>(&step)) {
        // Known at once: the second half delivers it without a yield.
        job_of(L).immediate.emplace(std::move(*done));
        return 0;
      }
      op.emplace(std::move(std::get<Operation>(step)));
    } else {
      op.emplace(fn.suspending(args));
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (out_of_memory) raise_memory_error(L);
  if (!op) raise_host_error(L, std::move(failure), fn.name);
  return suspend(L, fn.name, std::move(*op));
}

int call_finish(lua_State* L) {
  const HostFunction& fn = function_of(L);
  std::string failure;
  bool out_of_memory = false;
  try {
    return finish_suspended_call(L);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (out_of_memory) raise_memory_error(L);
  raise_host_error(L, std::move(failure), fn.name);
}

// --- Driver ----------------------------------------------------------------------

Driver::Driver(JobContext& job, lua_State* thread) : job_(job), thread_(thread) {
  job_.drivers.push_back(this);
}

Driver::~Driver() {
  std::erase(job_.drivers, this);
}

asio::awaitable<int> Driver::run(int nargs) {
  for (;;) {
    int status = 0;
    {
      RunningState running(thread_);
      status = lua_resume(thread_, nargs);
    }
    if (status != LUA_YIELD) co_return status;
    if (!parked_) co_return kBareYield;
    Operation op = std::move(*parked_);
    parked_.reset();
    std::optional<Completion> done;
    std::string failure;
    try {
      done.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!done) {
      // A cancelled job unwinds; any other failure of the operation is the
      // failure of the call that started it.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
      done.emplace([failure = std::move(failure), name = parked_name_](lua_State* L) -> int {
        raise_host_error(L, failure, name);
      });
    }
    // Resumed past the job's deadline (the script thread was busy with
    // another job as it passed, and this call's outcome came first): the job
    // stops here, whatever the call gave, as it would have at the deadline.
    if (job_must_stop(job_)) done.emplace([](lua_State* L) -> int { stop_for_deadline(L); });
    done_ = std::move(done);
    lua_settop(thread_, 0);  // nothing was yielded; resume with no values
    nargs = 0;
  }
}

int suspend(lua_State* L, std::string_view name, Operation op) {
  JobContext& job = job_of(L);
  // A stopped job waits for nothing more.
  if (job.killed) stop_for_deadline(L);
  Driver* driver = job.driver_for(L);
  if (driver == nullptr) {
    // An ordinary call from the host (such as the final `_execution_done`)
    // cannot suspend, as in plain Lua; a coroutine of the script's own
    // would receive the yield itself, so it is refused outright.
    if (L == job.main) lua::raise(L, "attempt to yield across metamethod/C-call boundary");
    raise_host_error(L,
                     "cannot wait in '" + std::string(name) +
                         "' inside a coroutine created by the script; call it from the script's main flow",
                     name);
  }
  // Raises where Lua cannot yield; `op` is then dropped unstarted.
  int r = lua_yield(L, 0);
  driver->parked_.emplace(std::move(op));
  driver->parked_name_.assign(name);
  return r;
}

int finish_suspended_call(lua_State* L) {
  if (auto& immediate = job_of(L).immediate) {
    Completion done = std::move(*immediate);
    immediate.reset();
    return done(L);
  }
  Driver* driver = job_of(L).driver_for(L);
  if (driver == nullptr || !driver->done_) lua::raise(L, "suspended call resumed without a result");
  Completion done = std::move(*driver->done_);
  driver->done_.reset();
  return done(L);
}

// --- Args -------------------------------------------------------------------------

void Args::bad_argument(int pos, std::string_view why) const {
  std::string cause = "bad argument #" + std::to_string(pos) + " to '" + std::string(name_) + "' (";
  cause += why;
  cause += ")";
  raise_host_error(L_, std::move(cause), name_);
}

void Args::fail(std::string_view cause) const {
  raise_host_error(L_, std::string(cause), name_);
}

std::optional<std::string> Args::text_at(int pos, std::string& why, MemoryCharge* charge) const {
  switch (lua_type(L_, pos)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L_, pos, &len);
      std::string_view bytes(s, len);
      if (!is_valid_utf8(bytes)) {
        why = utf8_error_text(bytes);
        return std::nullopt;
      }
      if (charge != nullptr) charge->add_or_raise(L_, text_bytes(len));
      return std::string(bytes);
    }
    case LUA_TNUMBER: {
      // Lua's own number text, made from a copy so the argument stays a number.
      lua_pushvalue(L_, pos);
      size_t len = 0;
      const char* s = lua_tolstring(L_, -1, &len);
      if (charge != nullptr) charge->add_or_raise(L_, text_bytes(len));
      std::string out(s, len);
      lua_pop(L_, 1);
      return out;
    }
    default:
      why = std::string("expected string or number, got ") + lua_type_name(L_, pos);
      return std::nullopt;
  }
}

std::string Args::text(int pos) const {
  std::string why;
  auto t = text_at(pos, why, nullptr);
  if (!t) bad_argument(pos, why);
  return std::move(*t);
}

std::string Args::text(int pos, MemoryCharge& charge) const {
  std::string why;
  auto t = text_at(pos, why, &charge);
  if (!t) bad_argument(pos, why);
  return std::move(*t);
}

std::string_view Args::text_view(int pos) const {
  const int t = lua_type(L_, pos);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    bad_argument(pos, std::string("expected string or number, got ") + lua_type_name(L_, pos));
  }
  size_t len = 0;
  const char* s = lua_tolstring(L_, pos, &len);
  std::string_view bytes(s, len);
  if (t == LUA_TSTRING && !is_valid_utf8(bytes)) bad_argument(pos, utf8_error_text(bytes));
  return bytes;
}

std::optional<std::string> Args::opt_text(int pos) const {
  if (!given(pos)) return std::nullopt;
  return text(pos);
}

uint64_t Args::integer(int pos, uint64_t max) const {
  int t = lua_type(L_, pos);
  if (t != LUA_TNUMBER && !(t == LUA_TSTRING && lua_isnumber(L_, pos))) {
    bad_argument(pos,
                 std::string("expected number or string coercible to number, got ") + lua_type_name(L_, pos));
  }
  double x = std::trunc(lua_tonumber(L_, pos));  // a string argument is not converted in place
  // 2^64 itself is the first value out of range; NaN fails every comparison.
  if (!(x >= 0 && x < 18446744073709551616.0) || static_cast<uint64_t>(x) > max) {
    bad_argument(pos, "out of range");
  }
  return static_cast<uint64_t>(x);
}

std::optional<uint64_t> Args::opt_integer(int pos, uint64_t max) const {
  if (!given(pos)) return std::nullopt;
  return integer(pos, max);
}

void Args::function(int pos) const {
  if (lua_type(L_, pos) != LUA_TFUNCTION)
    bad_argument(pos, std::string("expected function, got ") + lua_type_name(L_, pos));
}

void Args::table(int pos) const {
  if (lua_type(L_, pos) != LUA_TTABLE)
    bad_argument(pos, std::string("expected table, got ") + lua_type_name(L_, pos));
}

std::vector<std::string> Args::text_list(int pos, MemoryCharge& charge) const {
  table(pos);
  std::vector<std::string> out;
  luaL_checkstack(L_, 2, "argument list");
  for (int i = 1;; ++i) {
    lua_rawgeti(L_, pos, i);
    if (lua_isnil(L_, -1)) {
      lua_pop(L_, 1);
      break;
    }
    if (out.size() == out.capacity()) {
      // The list grows by doubling, counted before its block is made.
      const std::size_t grown = std::max<std::size_t>(4, out.capacity() * 2);
      charge.add_or_raise(L_, (grown - out.capacity()) * sizeof(std::string));
      out.reserve(grown);
    }
    std::string why;
    auto t = text_at(lua_gettop(L_), why, &charge);
    if (!t) bad_argument(pos, "element " + std::to_string(i) + ": " + why);
    out.push_back(std::move(*t));
    lua_pop(L_, 1);
  }
  return out;
}

Value Args::value(int pos) const {
  return std::move(counted_value(pos).value);
}

lua::CountedValue Args::counted_value(int pos) const {
  auto v = lua::read_counted_value(L_, pos);
  if (!v) {
    // The memory error as the allocator's own, which ends the job as such.
    if (v.error().kind == lua::LuaError::Kind::Memory) lua::raise(L_, v.error().message);
    bad_argument(pos, v.error().message);
  }
  return std::move(*v);
}

}  // namespace va::script
