// The runner's stop when the script thread is inside one library call that
// outlasts the stop's bound: the stop goes on without it, and the thread,
// once back, touches nothing more. A binary of its own: the stop is final
// for the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/src/async/channel.hpp"
#include "platform/src/files/files.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/src/api/watch.hpp"
#include "script/src/runtime/runner.hpp"

namespace va::script {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A job without a deadline whose last call, an open of a pipe nobody
// writes, never returns: no hook runs inside it and, the watch's signal
// being blocked on the script thread here (see main), no stop reaches it,
// as for a call no signal ends. The 4 MiB text it holds shows whether its
// state is still open.
ScriptJob blocked_job(async::Sender<SchedulerMessage> tx, const std::filesystem::path& fifo) {
  ScriptJob job{MessageEmitter(ItemId::item(1), std::nullopt, std::move(tx))};
  job.scripts.emplace_back("local a = ('\\0'):rep(4 * 2^20) io.open('" + fifo.string() + "', 'r') return #a");
  job.timeout = std::nullopt;
  return job;
}

TEST(ScriptRunnerAbandon, StopGoesOnWithoutAThreadInsideOneLongCall) {
  test::TempDir dir;
  const auto fifo = dir.path() / "nobody-writes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::size_t before = script_memory_in_use();
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ScriptRunner::instance().submit(blocked_job(std::move(tx), fifo));
  // The stop comes once the script thread is inside the open, which then
  // waits for ever (on a busy machine it may take a while to get there).
  const auto inside_until = Clock::now() + 30s * test::kSanitizerSlowdown;
  while (!test::blocked_on(::getpid(), fifo) && Clock::now() < inside_until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(test::blocked_on(::getpid(), fifo)) << "the script never got inside its open";

  const auto start = Clock::now();
  ScriptRunner::stop();
  const auto stopped = Clock::now() - start;
  ScriptRunner::release();
  const auto released = Clock::now() - start;
  EXPECT_TRUE(ScriptRunner::abandoned());
  EXPECT_GE(stopped, kStopBound);
  EXPECT_LT(stopped, kStopBound + 500ms * test::kSanitizerSlowdown) << "the stop waited for the call";
  EXPECT_LT(released - stopped, 100ms * test::kSanitizerSlowdown) << "the release waited for the thread";

  // Left alone, the thread stays in its call (or, had it come back, would
  // sleep for good at its next instruction): the process's processor time
  // does not grow, and nothing of the job (its state among it) is destroyed.
  const auto quiet_until = Clock::now() + 120s;
  for (double was = cpu_seconds();; was = cpu_seconds()) {
    std::this_thread::sleep_for(500ms);
    if (cpu_seconds() - was < 0.1) break;
    ASSERT_LT(Clock::now(), quiet_until) << "the thread still runs";
  }
  EXPECT_GE(script_memory_in_use(), before + (std::size_t{4} << 20)) << "the job's state was closed";
  // Nor is it signalled any more (before, every 20 ms).
  const auto signals = wake_signals_sent();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wake_signals_sent(), signals) << "the thread left behind is still signalled";
  EXPECT_TRUE(test::blocked_on(::getpid(), fifo)) << "the thread left its open";
}

}  // namespace
}  // namespace va::script

// The process ends as the agent's does (after a stop that left the script
// thread behind among others): without the static destructors, which would
// free what that thread, still inside its call, may yet read.
int main(int argc, char** argv) {
  // The script thread, started from this one, blocks the real-time signals
  // (the watch's wake signal among them) as this one does: its open of a
  // named pipe then waits as a call no signal ends would.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&blocked, s);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  va::platform::end_process(status, std::chrono::seconds(1));
}
