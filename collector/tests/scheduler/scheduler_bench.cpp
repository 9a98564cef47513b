// The scheduler loop with 100,000 scheduled items of a no-op source (Host,
// whose run ends at once): what one tick costs and how many runs per second it
// starts, beside a reference: the same tick and booking on plain containers
// (a slot vector, a heap of next runs, a vector of ended runs) with none of
// the scheduler's sources, variables, emitters or channel.
// Run: build-*/collector/tests/scheduler/scheduler_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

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

// The reference: items in a slot vector, due items taken from a heap of
// (next run, slot), a global and a per-address limit, the end of each run
// queued and booked from the clock after the tick.
class PlainScheduler {
 public:
  PlainScheduler(std::size_t items, uint64_t max_executions, int64_t interval_ns)
      : max_executions_(max_executions) {
    const int64_t start = now();
    for (std::size_t i = 0; i < items; ++i) {
      slots_.push_back(Item{start, interval_ns, 1, false});
      push(static_cast<uint32_t>(i));
    }
  }

  void run_due_items() {
    if (running_ >= max_executions_) return;
    const int64_t tick_time = now();
    started_.clear();
    while (!due_.empty() && due_.front().first <= tick_time) {
      std::pop_heap(due_.begin(), due_.end(), std::greater<>());
      const uint32_t slot = due_.back().second;
      due_.pop_back();
      ++per_address_[slots_[slot].address];
      started_.push_back(slot);
      ended_.push_back(slot);  // the run ends at once
      if (started_.size() + running_ >= max_executions_) break;
    }
    for (const uint32_t slot : started_) slots_[slot].running = true;
    running_ += started_.size();
  }

  void book() {
    for (const uint32_t slot : ended_) {
      Item& item = slots_[slot];
      item.running = false;
      --running_;
      --per_address_[item.address];
      item.next_run = now() + item.interval;
      push(slot);
      ++completed_;
    }
    ended_.clear();
  }

  uint64_t completed() const { return completed_; }

 private:
  struct Item {
    int64_t next_run;
    int64_t interval;
    uint64_t address;
    bool running;
  };
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void push(uint32_t slot) {
    due_.emplace_back(slots_[slot].next_run, slot);
    std::push_heap(due_.begin(), due_.end(), std::greater<>());
  }

  std::vector<Item> slots_;
  std::vector<std::pair<int64_t, uint32_t>> due_;
  std::vector<uint32_t> started_;
  std::vector<uint32_t> ended_;
  std::unordered_map<uint64_t, uint64_t> per_address_;
  uint64_t max_executions_;
  uint64_t running_ = 0;
  uint64_t completed_ = 0;
};

void BM_ReferenceTickStartingRuns(benchmark::State& state) {
  PlainScheduler s(kItems, state.range(0), 0);
  for (auto _ : state) {
    s.run_due_items();
    s.book();
  }
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(s.completed()), benchmark::Counter::kIsRate);
  state.counters["runs/tick"] = static_cast<double>(s.completed()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReferenceTickStartingRuns)->Arg(1000)->Arg(kItems)->Unit(benchmark::kMillisecond);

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
