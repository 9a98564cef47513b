// Throughput of the script runner: 10,000 short jobs ("return 1") one after
// another through the runner, and 1,000 jobs that each wait 10 ms at once.
// Prints jobs per second and the process's peak resident memory.
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "script/src/runtime/runner.hpp"

namespace {

using namespace va;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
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
double run_jobs(int count, const char* script) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    script::ScriptJob job{MessageEmitter(ItemId::item(i), std::nullopt, tx)};
    job.scripts.emplace_back(script);
    script::ScriptRunner::instance().submit(std::move(job));
  }
  asio::io_context context(1);
  async::spawn(context.get_executor(), wait_done(std::move(rx), count));
  context.run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  run_jobs(100, "return 1");  // the runner's thread and first allocations
  const double short_secs = run_jobs(10000, "return 1");
  std::printf("short_jobs=10000 seconds=%.3f jobs_per_second=%.0f peak_rss_kib=%ld\n", short_secs,
              10000 / short_secs, peak_rss_kib());
  // sleep takes whole seconds; a with_timeout of 10 ms over a longer sleep
  // is a 10 ms wait (the job then ends with the time-out error).
  const double wait_secs = run_jobs(1000, "with_timeout(10, function() sleep(1) end)");
  std::printf("waiting_jobs=1000 wait_ms=10 seconds=%.3f jobs_per_second=%.0f peak_rss_kib=%ld\n", wait_secs,
              1000 / wait_secs, peak_rss_kib());
  return 0;
}
