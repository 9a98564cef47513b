// The host side of a script job: the per-job context every host function
// reaches through its Lua state, argument reading with the API's conversion
// rules, host errors (a cause text plus the Lua traceback where the call
// failed) and suspending calls.
//
// A suspending host function checks its arguments, builds its operation
// (an asio awaitable, which runs nothing until awaited) and then yields the
// calling coroutine. Only once the yield has succeeded does the coroutine's
// driver start the operation; where Lua cannot yield (inside pcall, a
// metamethod, an iterator) the yield raises the interpreter's own error and
// the unstarted operation is dropped, so nothing is left running. When the
// operation completes, the driver resumes the coroutine and the completion
// it produced runs inside a fresh host call, in protected mode on the
// caller's coroutine, where it pushes the results or raises the error.
#pragma once

#include <lua.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/lua/value_lua.hpp"
#include "core/src/util/growth_charge.hpp"
#include "core/src/value/value.hpp"

namespace va::script {

// Runs on the resumed caller in protected mode: pushes the call's results and
// returns their count, or raises.
using Completion = std::move_only_function<int(lua_State*)>;
// A suspending call's operation; nothing of it runs before it is awaited.
using Operation = asio::awaitable<Completion>;

inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{256} << 20;
// The budget of all job states together ("lua.memory_total").
inline constexpr std::size_t kDefaultMemoryTotal = std::size_t{1} << 30;

class BufferCharge;
class Driver;

// Everything of one job that host functions reach from their state. It is
// the allocator's user data of the job's Lua state, so reaching it needs no
// lookup.
struct JobContext {
  asio::any_io_executor executor;
  // Memory: bytes held by the state, the most it held, the cap it may not
  // grow beyond, and the budget that the states of all jobs together may
  // not grow beyond.
  std::size_t memory_used = 0;
  std::size_t memory_peak = 0;
  std::size_t memory_limit = kDefaultMemoryLimit;
  std::size_t memory_total = kDefaultMemoryTotal;
  bool memory_refused = false;
  // Counts every growth the accounting accepts: host code that runs long
  // without an instruction tells by it whether a step allocated (a table's
  // rehash, say, which costs as much as the table is large).
  std::uint64_t growths = 0;
  // Busy code is stopped once this instant has passed (none: never).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool killed = false;
  // Stopped by the agent's stop, not by its own deadline: the runner's
  // interrupt, or an emit refused by the closed room. The stop cut the run
  // short, so the job reports nothing, where a deadline reports a time-out.
  bool ended_by_stop = false;
  lua_State* main = nullptr;
  std::vector<Driver*> drivers;  // coroutines the host resumes
  // `with_timeout` calls running, each inside the one before.
  int timeout_levels = 0;
  // The outcome of a suspending call that finished without suspending, kept
  // from its first half to its second, which follows at once on the same
  // coroutine.
  std::optional<Completion> immediate;

  Driver* driver_for(lua_State* L) const;
};

// The context of the job that owns `L`.
JobContext& job_of(lua_State* L);

// The allocator every job state uses, counting against its cap.
void* job_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
// The accounting of one allocator call, apart from where the memory comes
// from: moves the counts of the job and of all jobs from `osize` to `nsize`
// bytes. Growth beyond the job's cap or beyond the budget of all jobs is
// refused (false, and the job's memory_refused is set) and counts nothing;
// shrinking always succeeds, as Lua needs.
bool account_memory(JobContext& job, std::size_t osize, std::size_t nsize);
// Bytes held by the states of all jobs of the process together, and by the
// values kept beside them (the second figure alone): the entries of the
// store, the registry and the cache, and the events of jobs that wait to be
// sent.
std::size_t script_memory_in_use();
std::size_t script_memory_kept();

// Bytes a job's host code holds outside its Lua state (a buffer filled from a
// peer, a value converted for the job), counted against the same cap and
// budget as the state while the charge lives. Script thread only, like the
// rest of the job's accounting; it must not outlive the job's context.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(JobContext& job) : job_(&job) {}
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  MemoryCharge(MemoryCharge&& other) noexcept
      : job_(std::exchange(other.job_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      reset();
      job_ = std::exchange(other.job_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryCharge() { reset(); }

  // Moves the charge to `bytes` in all. Growth past the job's cap or the
  // budget of all jobs is refused: false, and the charge is unchanged.
  bool resize(std::size_t bytes) {
    if (job_ == nullptr || bytes == bytes_) return true;
    if (!account_memory(*job_, bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
  }
  bool add(std::size_t bytes) { return bytes <= SIZE_MAX - bytes_ && resize(bytes_ + bytes); }
  // As add, raising the memory error when there is no room. Raises.
  void add_or_raise(lua_State* L, std::size_t bytes);
  void reset() { resize(0); }
  std::size_t bytes() const { return bytes_; }
  // Ends the charge without giving its bytes back, for an owner that takes
  // them over; gives how many.
  std::size_t release() { return std::exchange(bytes_, 0); }
  // Takes over what `buffer` charged, once its filling has ended: the bytes,
  // already in the budget of all jobs, now count against the job's cap too
  // and go with this charge. False when the cap has no room for them (they
  // stay with `buffer`).
  bool take_over(BufferCharge& buffer);

 private:
  JobContext* job_ = nullptr;
  std::size_t bytes_ = 0;
};

// Bytes the job may take now: the least of what its cap and the budget of
// all jobs leave. Script thread.
std::size_t memory_room(const JobContext& job);

// What a text of `size` bytes holds beside its header, for a charge: the
// block of a text too long for the short-string room.
std::size_t text_bytes(std::size_t size);
// What a list of texts holds, for a charge: the vector's block and the
// block of each text too long for the short-string room.
std::size_t texts_bytes(const std::vector<std::string>& texts);

// A buffer that code outside the job's accounting fills for one call (an
// HTTP body on the transfer thread, a program's or SSH command's output, a
// walk's entries), charged chunk by chunk as it grows: to the budget of all
// jobs at once (thread-safely, so calls that start together take the room
// one after another), and to the job's cap within the room the job had when
// the call began (the job waits for its call meanwhile). Made on the script
// thread; shared with the filling code, it gives its bytes back when the
// last owner lets go, unless a MemoryCharge took them over.
class BufferCharge final : public GrowthCharge {
 public:
  explicit BufferCharge(const JobContext& job);
  ~BufferCharge() override;
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;

  bool add(std::size_t bytes) noexcept override;
  // Whether an `add` was refused: the call failed for want of memory.
  bool refused() const { return refused_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  friend class MemoryCharge;
  const std::size_t job_room_;
  const std::size_t total_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> refused_{false};
};

// What an entry of the store, the registry or the cache takes apart from its
// key's text and its value's contents: the map's node (link, cached hash, the
// key's string header, the value, the time and the charge: 96 bytes in the
// store and the registry, 104 in the cache) in a 112-byte block of the
// allocator, and the 8 to 16 bytes of the bucket array each entry takes at
// the map's load. The maps check that their nodes fit.
inline constexpr std::size_t kKeptEntryBytes = 128;

// Bytes a kept entry (the store, the registry, the cache) holds, counted
// against the budget of all jobs for as long as it is kept: its key's
// length, its value at its conversion's count, as for a value a job holds,
// and kKeptEntryBytes. Given back when the charge goes (replaced, removed,
// purged); thread-safe.
class KeptCharge {
 public:
  KeptCharge() = default;
  KeptCharge(const KeptCharge&) = delete;
  KeptCharge& operator=(const KeptCharge&) = delete;
  KeptCharge(KeptCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  KeptCharge& operator=(KeptCharge&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~KeptCharge() { reset(); }

  // Takes `bytes` more, for the job that owns `L`, from the budget of all
  // jobs (within the job's cap, as its conversions are). False when there is
  // no room: nothing is taken and the job reports the memory error.
  bool add(lua_State* L, std::size_t bytes);
  // As `add`, raising the memory error when there is no room. Raises.
  void add_or_raise(lua_State* L, std::size_t bytes);
  // Takes over the count of `value`, converted for the job that owns `L`:
  // the bytes leave the job's own count and stay in the budget of all jobs,
  // so keeping a value needs no room beyond its conversion's.
  void take_over(lua_State* L, lua::CountedValue& value);
  // The same for what `charge` holds for the job that owns `L` (texts it
  // counted as they were copied).
  void take_over(lua_State* L, MemoryCharge& charge);

  void reset() noexcept;
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// Raises the job's memory error ("memory error: not enough memory" as the
// job reports it). Raises.
[[noreturn]] void raise_memory_error(lua_State* L);

// The outcome of a call whose buffer the job's memory cap or the budget of
// all jobs refused: it raises the interpreter's own memory error, which the
// job reports as "memory error: not enough memory".
Completion memory_error_completion();

// Counts what the conversions of the job's Lua values build against the
// job's memory, as a charge, and ends them at the job's stop as the
// instruction hook does. Raises.
void install_conversion_budget(lua_State* L);

// JSON written for a job, its buffer counted against the job's memory while
// the room lives; the writing ends at the job's stop.
class JobJsonRoom final : public Value::JsonRoom {
 public:
  explicit JobJsonRoom(JobContext& job) : job_(&job), charge_(job) {}
  bool make_room(std::string& out, std::size_t needed) override;
  bool go_on() override;

 private:
  JobContext* job_;
  MemoryCharge charge_;
};

// A JSON reading for a job: the value it builds counted against the job's
// memory for as long as the budget lives (keep it while the value lives),
// the reading ended at the job's stop. Script thread only.
class JobJsonBudget final : public JsonBudget {
 public:
  explicit JobJsonBudget(JobContext& job) : job_(&job), charge_(job) {}
  JobJsonBudget(JobJsonBudget&&) noexcept = default;
  JobJsonBudget& operator=(JobJsonBudget&&) noexcept = default;
  ~JobJsonBudget() = default;
  bool hold(std::size_t bytes) override { return charge_.resize(bytes); }
  bool must_stop() override;

 private:
  JobContext* job_;
  MemoryCharge charge_;
};

// For a reading that a JobJsonBudget ended: stops the job (past its
// deadline) or raises the memory error; returns for any other error.
// Protected context only.
void raise_if_budget_ended(lua_State* L, const JsonError& error);

// The Lua error value that stops a job whose deadline passed while its code
// was busy; nothing the script does can keep it from ending the job.
void push_deadline_sentinel(lua_State* L);
bool is_deadline_sentinel(lua_State* L, int index);
// Count hook installed on every job state: raises the sentinel once the
// deadline has passed.
void install_deadline_hook(lua_State* L);
// Whether the job of `L` is to stop now: killed, its deadline passed, or
// every job interrupted (the runner's stop). Reads the clock.
bool job_must_stop(lua_State* L);
bool job_must_stop(const JobContext& job);
// Stops the job of `L` as its deadline does: marks it killed, makes every
// further instruction and function call of its coroutines raise and raises
// the sentinel.
// Protected context only.
[[noreturn]] void stop_for_deadline(lua_State* L);
// Stops the job of `L` as stop_for_deadline does, for the agent's stop (see
// JobContext::ended_by_stop). Protected context only.
[[noreturn]] void stop_for_agent_stop(lua_State* L);
// Whether a job that must stop (or was stopped) ends for the agent's stop
// rather than by its own deadline: a deadline that had passed first wins.
bool job_ended_by_stop(const JobContext& job);
// Stops the job of `L` as its deadline does when it is to stop now (see
// job_must_stop): where host code runs long without a Lua instruction, which
// the hook would see. Protected context only.
void stop_if_due(lua_State* L);

// Makes every job's busy code end as if its deadline had passed (the script
// runner's stop), so that the script thread is not held by a busy loop: the
// state each thread runs now stops at its next instruction, and its job
// reports nothing (JobContext::ended_by_stop).
void interrupt_scripts();
bool scripts_interrupted();
// After interrupt_scripts, for a thread that has not come back (the runner's
// stop goes on without it): where its job would stop, the thread sleeps for
// good instead, touching nothing more.
void park_scripts();
bool scripts_parked();
// Makes the hook of `L` fire at its next instruction or function call (see
// watch.hpp); on a job that need not stop, the hook then puts its usual
// period back. Only on
// the thread that runs `L`; async-signal-safe.
void arm_deadline_hook(lua_State* L);

// The failure of a host function: its own text (the cause) and the Lua
// traceback at the point of failure. Scripts that catch it get a userdata
// whose tostring is the full text. Both texts are kept inside the userdata,
// which Lua allocates at their full size: the job's memory count and the
// collector see the whole object, so the errors of a loop of failing calls
// are collected as it runs and can never hold more than the job may.
inline constexpr const char* kHostErrorType = "va.HostError";
class HostError {
 public:
  std::string_view cause() const { return {chars(), cause_size_}; }
  std::string_view traceback() const { return {chars() + cause_size_, traceback_size_}; }
  std::string text() const;

  // Pushes a new error object holding copies of both texts. Raises (the
  // memory error when the job has no room for it).
  static HostError& push(lua_State* L, std::string_view cause, std::string_view traceback);

 private:
  HostError(std::size_t cause_size, std::size_t traceback_size)
      : cause_size_(cause_size), traceback_size_(traceback_size) {}
  // The texts follow the header in the same block.
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  char* chars() { return reinterpret_cast<char*>(this + 1); }

  std::size_t cause_size_;
  std::size_t traceback_size_;
};
HostError* test_host_error(lua_State* L, int index);

// "stack traceback:" and one line per Lua frame from `level` on; when
// `function_name` is given, a first line for that host function.
std::string traceback(lua_State* L, int level, std::string_view function_name = {});

// A coroutine the host resumes until it finishes, and whose suspending calls
// it completes. Registered with the job while it lives.
class Driver {
 public:
  Driver(JobContext& job, lua_State* thread);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // A status of lua_resume other than LUA_YIELD, or kBareYield when the
  // script yielded by itself at the top of the coroutine.
  static constexpr int kBareYield = -100;
  // Starts (with the `nargs` values on top of the thread's stack, above the
  // function) or continues the coroutine until it ends.
  asio::awaitable<int> run(int nargs);

  lua_State* thread() const { return thread_; }

 private:
  friend int suspend(lua_State* L, std::string_view name, Operation op);
  friend int finish_suspended_call(lua_State* L);

  JobContext& job_;
  lua_State* thread_;
  std::optional<Operation> parked_;
  std::string parked_name_;
  std::optional<Completion> done_;
};

// Yields the calling coroutine; its driver then runs `op`. Return its result
// from the host function. Raises (and `op` never starts) where the call
// cannot suspend.
int suspend(lua_State* L, std::string_view name, Operation op);
// The second half of every suspending function: runs the completion.
int finish_suspended_call(lua_State* L);

// Argument reading for one call of a host function named `name` (as scripts
// know it, e.g. "time.parse"). Every refusal raises the bad-argument error
// for that position; positions count from 1.
class Args {
 public:
  Args(lua_State* L, std::string_view name) : L_(L), name_(name) {}

  lua_State* state() const { return L_; }
  std::string_view name() const { return name_; }
  bool given(int pos) const { return !lua_isnoneornil(L_, pos); }

  // A string that is valid UTF-8, or a number in Lua's own text form.
  std::string text(int pos) const;
  // As text, the copy counted in `charge` before it is made (past the job's
  // room: the memory error), for a copy that is one of many or that the call
  // keeps while it waits.
  std::string text(int pos, MemoryCharge& charge) const;
  // As text, without a copy: the view lives while the call runs (a number
  // argument becomes its text in place).
  std::string_view text_view(int pos) const;
  std::optional<std::string> opt_text(int pos) const;
  // A number or numeric string, truncated toward zero, within 0..max.
  uint64_t integer(int pos, uint64_t max = UINT64_MAX) const;
  std::optional<uint64_t> opt_integer(int pos, uint64_t max = UINT64_MAX) const;
  void function(int pos) const;
  void table(int pos) const;
  // A table read from index 1 up to the first nil, raw, each element a text.
  // Every element is copied (a list may hold one long text many times), so
  // the list and each copy are counted in `charge` before they are made:
  // past the job's room the call fails with the memory error, and the count
  // lasts as long as `charge` (keep it while the list or what is made of it
  // lives).
  std::vector<std::string> text_list(int pos, MemoryCharge& charge) const;
  // Any Lua value as a Value; nil and absence give Null. What it builds
  // counts against the job's memory while it is made; past the budget the
  // call fails with the memory error.
  Value value(int pos) const;
  // As value, the count held for as long as the value lives.
  lua::CountedValue counted_value(int pos) const;

  [[noreturn]] void bad_argument(int pos, std::string_view why) const;
  // Fails the call with a host error of this text.
  [[noreturn]] void fail(std::string_view cause) const;

 private:
  std::optional<std::string> text_at(int pos, std::string& why, MemoryCharge* charge) const;

  lua_State* L_;
  std::string_view name_;
};

// A direct function: runs to its end; pushes its results and returns their
// count, or raises (through `Args::fail` or `raise_host_error`).
using DirectBody = int (*)(Args& args);
// A suspending function: checks its arguments and returns the operation,
// which starts only once the call has suspended.
using SuspendingBody = Operation (*)(Args& args);
// A suspending function that may know its outcome at once: a Completion is
// delivered within the call, without suspending (so it also works inside
// pcall); an Operation suspends the caller as above.
using Step = std::variant<Completion, Operation>;
using SteppingBody = Step (*)(Args& args);

struct HostFunction {
  std::string key;   // the field name in its table
  std::string name;  // as error texts give it: "time.parse", "sleep"
  DirectBody direct = nullptr;
  SuspendingBody suspending = nullptr;
  SteppingBody stepping = nullptr;
};

// The C functions behind every host function: each is a closure whose first
// upvalue points at its HostFunction. `call_finish` is the second half of a
// suspending function (see suspend).
int call_direct(lua_State* L);
int call_suspending(lua_State* L);
int call_finish(lua_State* L);

// Raises a host error with `cause` and the traceback of `L` (a first line
// for `function_name`). Protected context only.
[[noreturn]] void raise_host_error(lua_State* L, std::string cause, std::string_view function_name);

// "nil", "boolean", ... with light userdata told apart.
const char* lua_type_name(lua_State* L, int index);

}  // namespace va::script
