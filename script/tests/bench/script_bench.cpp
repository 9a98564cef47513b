// Throughput of the script runner beside the plain interpreter, all measured
// alike (wall clock and the process's CPU time, median of 5 rounds):
//  - 10,000 short jobs ("return 1") one after another through the runner,
//    each in a fresh state of its own;
//  - the reference: the same 10,000 scripts, each in a fresh state with all
//    the standard libraries opened, compiled and run as a coroutine, in plain
//    C calls on one thread;
//  - for comparison, the same scripts on one shared state;
//  - 1,000 jobs that each wait 10 ms at once.
// Prints jobs per second, the ratio to the reference and the process's peak
// resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <lua.hpp>
#include <string>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "script/src/runtime/runner.hpp"

namespace {

using namespace va;
using Clock = std::chrono::steady_clock;

constexpr int kShortJobs = 10000;
constexpr int kRounds = 5;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double wall = 0;
  double cpu = 0;
};

Cost measure(const std::function<void()>& f) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
}

// The median wall time and the median CPU time of `rounds` runs of `f`.
Cost median_of(int rounds, const std::function<void()>& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    Cost c = measure(f);
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

asio::awaitable<void> wait_done(async::Receiver<SchedulerMessage> rx, int count) {
  int done = 0;
  while (done < count) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (std::holds_alternative<ItemDoneMessage>(m->data())) ++done;
  }
}

// Submits `count` jobs running `script` and waits for every ItemDone.
void run_jobs(int count, const char* script) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  for (int i = 0; i < count; ++i) {
    script::ScriptJob job{MessageEmitter(ItemId::item(i), std::nullopt, tx)};
    job.scripts.emplace_back(script);
    script::ScriptRunner::instance().submit(std::move(job));
  }
  asio::io_context context(1);
  async::spawn(context.get_executor(), wait_done(std::move(rx), count));
  context.run();
}

// One script compiled and run as a coroutine kept on `L`'s stack, as the
// runner does; false when it fails.
bool run_as_coroutine(lua_State* L, const char* script) {
  if (luaL_loadbuffer(L, script, std::char_traits<char>::length(script), "script") != 0) return false;
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, -2);
  lua_xmove(L, co, 1);
  const bool ok = lua_resume(co, 0) == 0 && lua_tonumber(co, -1) == 1;
  lua_settop(L, 0);
  return ok;
}

int fresh_state_jobs(int count, const char* script) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    ok += run_as_coroutine(L, script) ? 1 : 0;
    lua_close(L);
  }
  return ok;
}

int shared_state_jobs(int count, const char* script) {
  int ok = 0;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (int i = 0; i < count; ++i) ok += run_as_coroutine(L, script) ? 1 : 0;
  lua_close(L);
  return ok;
}

void report(const char* what, int jobs, const Cost& c) {
  std::printf("%-30s jobs=%d wall=%.3f s cpu=%.3f s jobs_per_second=%.0f jobs_per_cpu_second=%.0f\n", what,
              jobs, c.wall, c.cpu, jobs / c.wall, jobs / c.cpu);
}

}  // namespace

int main() {
  run_jobs(100, "return 1");  // the runner's thread and first allocations
  fresh_state_jobs(100, "return 1");

  const Cost ours = median_of(kRounds, [] { run_jobs(kShortJobs, "return 1"); });
  int fresh_ok = 0, shared_ok = 0;
  const Cost fresh = median_of(kRounds, [&] { fresh_ok = fresh_state_jobs(kShortJobs, "return 1"); });
  const Cost shared = median_of(kRounds, [&] { shared_ok = shared_state_jobs(kShortJobs, "return 1"); });
  std::printf("median of %d rounds\n", kRounds);
  report("runner (fresh state per job)", kShortJobs, ours);
  report("C, fresh state per job", kShortJobs, fresh);
  report("C, one shared state", kShortJobs, shared);
  std::printf("short jobs: runner/fresh-state reference rate ratio wall %.3f cpu %.3f\n",
              fresh.wall / ours.wall, fresh.cpu / ours.cpu);
  std::printf("peak_rss_kib=%ld\n", peak_rss_kib());

  // sleep takes whole seconds; a with_timeout of 10 ms over a longer sleep
  // is a 10 ms wait (the job then ends with the time-out error).
  const Cost waiting =
      median_of(kRounds, [] { run_jobs(1000, "with_timeout(10, function() sleep(1) end)"); });
  report("waiting jobs (10 ms each)", 1000, waiting);
  std::printf("peak_rss_kib=%ld\n", peak_rss_kib());
  return fresh_ok == kShortJobs && shared_ok == kShortJobs ? 0 : 1;
}
