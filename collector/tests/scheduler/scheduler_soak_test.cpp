// Long run of the scheduler loop under schedule/update/unschedule churn:
// sources, states and memory must stay flat. Label soak; the duration comes
// from VA_SOAK_SECONDS (default 30).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "collector/tests/scheduler/rig.hpp"
#include "core/src/async/runtime.hpp"
#include "platform/tests/support/child.hpp"

namespace va::testing {
namespace {

using namespace std::chrono_literals;

// Resident size read from the process status; 0 when it cannot be read.
long resident_kib() {
  return test::status_kb("VmRSS").value_or(0);
}

TEST(SchedulerSoak, ChurnKeepsSourcesStatesAndMemoryFlat) {
  const char* env = std::getenv("VA_SOAK_SECONDS");
  // atoi gives 0 for text that is not a number, so the loop below never runs and the round check
  // fails.
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 30);
  FakeKind fake;
  // Off for the whole run: the controller then keeps only its run count, which is checked at the
  // end to show that runs happened.
  fake.controller->keep_runs = false;
  async::Runtime runtime(4);
  auto [etx, erx] = async::channel<Event>();
  // A 10 ms tick, so each round's two 30 ms sleeps span several ticks.
  auto handle =
      Scheduler::create(std::move(etx), 1000, 10, std::nullopt, fake.kinds).start(runtime.executor());
  auto stats = [&] {
    auto [tx, rx] = async::oneshot<SchedulerStats>();
    handle.send(command::GetStats{std::move(tx)});
    return *runtime.block_on(rx.recv());
  };
  handle.add_config(1, args({{"net.address", Value::from_string("10.9.9.9")}}));

  long baseline_kib = 0;
  uint64_t round = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    // Texts carry the round number, so no source survives from one round to the next. hold false
    // lets each run end at once, and interval 0 keeps the items due.
    for (int i = 0; i < 500; ++i) {
      const auto id = ItemId::item(i);
      handle.send(command::ScheduleItem{id,
                                        kFakeType,
                                        args({{"text", Value::from_string(fmt::format("{}-{}", round, i))},
                                              {"emit", Value::from_i64(i)},
                                              {"hold", Value::from_bool(false)}}),
                                        {1},
                                        0,
                                        0,
                                        std::nullopt});
    }
    std::this_thread::sleep_for(30ms);
    // Half the items get a new source before all of them are unscheduled.
    for (int i = 0; i < 250; ++i) {
      handle.update_item_source(ItemId::item(i), kFakeType, fake_args(fmt::format("u{}", round)));
    }
    std::this_thread::sleep_for(30ms);
    for (int i = 0; i < 500; ++i) handle.unschedule_item(ItemId::item(i));
    // Drained every round so the event channel does not grow over the run.
    while (erx.try_recv()) {
    }
    // Sent after the unschedules on the same handle, so the answer reflects all of them.
    auto s = stats();
    EXPECT_EQ(s.scheduled, 0u);
    EXPECT_EQ(s.sources, 0u);
    EXPECT_EQ(s.states, 0u);
    // The baseline is taken at round 10, once caches have had time to fill.
    if (++round == 10) baseline_kib = resident_kib();
  }
  ASSERT_GT(round, 10u) << "run longer";
  // Allocator caches may grow a little; a leak of sources or states would be
  // hundreds of KiB per round.
  const long growth_kib = resident_kib() - baseline_kib;
  std::printf("rounds: %llu, resident growth since round 10: %ld KiB\n",
              static_cast<unsigned long long>(round), growth_kib);
  EXPECT_LT(growth_kib, 16 * 1024) << "after " << round << " rounds";
  EXPECT_GT(stats().completed_runs, 0u);
  EXPECT_GT(fake.controller->total_runs(), 0u);
}

}  // namespace
}  // namespace va::testing
