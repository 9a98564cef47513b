// The `process` table: process.exec runs a program with its arguments (no
// shell), waits for it and returns what it wrote.
//
// The program is looked up before the call suspends, as its start would look
// it up: a name that matches no program (or one that may not be run) answers
// at once with the system's text, inside pcall too, and a program that does
// exist is started only once the call has suspended, so a call that cannot
// suspend starts nothing. The look-up waits on no disk from the script
// thread: it is made on a thread of its own and waited for a short bound; a
// look-up with no answer by then (a disk that does not answer) goes on as
// for a program that exists, and the start, in its child, then holds the
// call until the job's deadline, as a program that runs too long does. The
// program reads /dev/null, its output is capped (16 MiB), and a call
// abandoned by a time-out kills the program with its process group and
// leaves it to the reaper, without waiting for it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/src/lua/state.hpp"
#include "net/src/process/process.hpp"
#include "platform/src/process/lookup.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace {

// Output and error as the call returns them; nullopt is nil. The charge for
// the texts lasts until they are in the job's state.
Completion results(std::optional<std::string> output, std::optional<std::string> error,
                   MemoryCharge charge = {}) {
  return [output = std::move(output), error = std::move(error),
          charge = std::move(charge)](lua_State* L) -> int {
    for (const auto& text : {&output, &error}) {
      if (*text) {
        lua_pushlstring(L, (*text)->data(), (*text)->size());
      } else {
        lua_pushnil(L);
      }
    }
    return 2;
  };
}

std::string lossy(const std::string& bytes) {
  return std::string(*Value::from_utf8_lossy(bytes).as_str());
}

// The output is charged to the job as it grows, within its own cap: runs on
// the script thread and ends before the job's context. `copies` counts the
// arguments while the call runs.
Operation run(std::vector<std::string> argv, [[maybe_unused]] MemoryCharge copies, JobContext& job) {
  auto child = co_await net::ChildProcess::start(std::move(argv));
  if (!child) co_return results(std::nullopt, child.error().display());
  auto buffer = std::make_shared<BufferCharge>(job);
  auto done = co_await (*child)->collect(net::kProcessOutputLimit, buffer);
  if (!done)
    co_return buffer->refused() ? memory_error_completion() : results(std::nullopt, done.error().display());
  // The raw bytes and the text made from them.
  MemoryCharge charge(job);
  if (!charge.take_over(*buffer) || !charge.add(done->out.size() + done->err.size())) {
    co_return memory_error_completion();
  }
  if (done->status == 0) co_return results(lossy(done->out), std::nullopt, std::move(charge));
  co_return results(std::nullopt, lossy(done->out) + "\n" + lossy(done->err), std::move(charge));
}

Step exec(Args& a) {
  lua_State* L = a.state();
  const int n = lua_gettop(L);
  if (n == 0) lua::raise(L, "Not enough arguments to function exec");
  // The arguments are copied for the program, each counted before it is
  // made (and the start's array of them): they may name one long text many
  // times.
  MemoryCharge copies(job_of(L));
  copies.add_or_raise(L, static_cast<std::size_t>(n) * (sizeof(std::string) + sizeof(char*)));
  std::vector<std::string> argv;
  argv.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) argv.push_back(a.text(i, copies));
  if (auto found = platform::look_up_program(argv.front());
      found.answer == platform::ProgramLookup::Answer::Missing) {
    return results(std::nullopt, found.error.message());
  }
  return run(std::move(argv), std::move(copies), job_of(L));
}

}  // namespace

void add_process_module(ApiBuilder& api) {
  api.module("process").stepping("exec", &exec);
}

}  // namespace va::script
