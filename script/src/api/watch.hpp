// The watch over busy script code: the interpreter looks at the clock only
// every so many instructions of one coroutine, which a loop of slow library
// calls or work spread over many short coroutines never reaches. So each
// thread that runs scripts publishes which Lua state it runs at this moment
// and the deadline of that state's job, and one watchdog thread of the
// process sleeps until the earliest of those deadlines (or the runner's
// stop) and then signals the thread running past it. The signal's handler,
// on that thread itself (so nothing races with the interpreter), sets the
// running state's hook to fire at its next instruction or function call (C
// functions too: a chain of them runs no instruction); the hook then stops
// the job, or, for a signal that came late (the job has ended, another runs
// now), puts the hook's usual period back. The signal also ends a system
// call the thread waits in (a read of a pipe, say) with EINTR; the script
// library's io then stops the job there, or goes on where the job need not
// stop (a write loses nothing to it).
#pragma once

#include <lua.hpp>

namespace va::script {

// Publishes `L` as the state the calling thread runs, with its job's
// deadline, for as long as the scope lasts (the previous one again after
// it). Held around every entry into Lua: each resume, and the host's calls
// on a job's main state. Never across a wait.
class RunningState {
 public:
  explicit RunningState(lua_State* L);
  ~RunningState();
  RunningState(const RunningState&) = delete;
  RunningState& operator=(const RunningState&) = delete;

 private:
  lua_State* previous_state_;
  long long previous_deadline_;
};

// Has every thread that runs a state now signalled at once, and again while
// it still runs one (the runner's stop, after it has marked every job to
// stop).
void wake_running_scripts();

// How many wake signals the watchdog has sent since the process started. A
// thread the runner's stop went on without (see park_scripts) gets none
// after it: it is in a call that no signal ends.
unsigned long long wake_signals_sent();

}  // namespace va::script
