// The scheduler loop with 100,000 scheduled items of a no-op source (Host,
// whose run ends at once): what one tick costs and how many runs per second it
// starts. Run: build-*/collector/tests/scheduler/scheduler_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "collector/src/kinds/host/kind.hpp"
#include "collector/src/scheduler/scheduler.hpp"
#include "core/src/async/runtime.hpp"

namespace va {
namespace {

constexpr int kItems = 100'000;

Scheduler make_scheduler(async::Sender<Event> events, uint64_t max_executions, uint32_t interval,
                         uint64_t tick_ms = 1000) {
  auto kinds = std::make_shared<SourceFactory>();
  register_host(*kinds);
  auto s = Scheduler::create(std::move(events), max_executions, tick_ms, std::nullopt, std::move(kinds));
  s.execute(command::AddConfig{1, Object::from_pairs({{"net.address", Value::from_string("10.0.0.1")}})});
  for (int i = 0; i < kItems; ++i) {
    // Distinct arguments: one source per item, as distinct devices would give.
    s.execute(
        command::ScheduleItem{ItemId::item(i),
                              SourceType::Host,
                              Object::from_pairs({{"interface", Value::from_string(fmt::format("if{}", i))}}),
                              {2, 1},
                              interval,
                              0,
                              std::nullopt});
  }
  return s;
}

// Books every ended run, as the loop does between ticks.
void pump(Scheduler& s) {
  while (auto m = s.messages()->try_recv()) s.on_message(std::move(*m));
}

// A tick in which every item is due; the global limit (the argument) bounds
// how many start. Counts runs started per second.
void BM_TickStartingRuns(benchmark::State& state) {
  auto [tx, rx] = async::channel<Event>();
  auto s = make_scheduler(std::move(tx), state.range(0), 0);
  const auto before = s.stats().completed_runs;
  for (auto _ : state) {
    s.run_due_items();
    pump(s);
  }
  const auto started = s.stats().completed_runs - before;
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(started), benchmark::Counter::kIsRate);
  state.counters["runs/tick"] = static_cast<double>(started) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TickStartingRuns)->Arg(1000)->Arg(kItems)->Unit(benchmark::kMillisecond);

// A tick with 100,000 items of which none is due: the scan alone.
void BM_TickNothingDue(benchmark::State& state) {
  auto [tx, rx] = async::channel<Event>();
  auto s = make_scheduler(std::move(tx), kItems, 3600);
  s.run_due_items();  // every item runs once and is rescheduled an hour later
  pump(s);
  if (s.stats().completed_runs != kItems) state.SkipWithError("items did not run");
  for (auto _ : state) {
    s.run_due_items();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

// The real loop task on the runtime with a 1 ms tick and the agent's limit of
// 1000 runs in progress: runs completed per second of wall time.
void BM_LoopThroughput(benchmark::State& state) {
  async::Runtime runtime(4);
  auto [tx, rx] = async::channel<Event>();
  auto s = make_scheduler(std::move(tx), 1000, 0, 1);
  auto handle = std::move(s).start(runtime.executor());
  auto completed = [&] {
    auto [rtx, rrx] = async::oneshot<SchedulerStats>();
    handle.send(command::GetStats{std::move(rtx)});
    return runtime.block_on(rrx.recv())->completed_runs;
  };
  uint64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto before = completed();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = completed();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += after - before;
  }
  state.counters["runs/s"] = static_cast<double>(total) / seconds;
}
BENCHMARK(BM_LoopThroughput)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace va
