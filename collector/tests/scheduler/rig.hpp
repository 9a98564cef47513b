// A scheduler driven step by step, without its task, on a clock the test
// moves by hand.
#pragma once

#include <atomic>
#include <memory>

#include "collector/src/scheduler/scheduler.hpp"
#include "collector/tests/scheduler/fake_source.hpp"

namespace va::testing {

// Every copy of a FakeClock and every function from fn() share one offset, so advance on the rig's
// clock moves the time the scheduler reads at once. Time moves only through advance, in whole
// seconds.
class FakeClock {
 public:
  // 2026-01-01T00:00:00Z plus the offset.
  DateTime now() const { return *DateTime::from_unix(1'767'225'600 + offset_->load(), 0); }
  void advance(int64_t secs) { offset_->fetch_add(secs); }
  Scheduler::ClockFn fn() const {
    // The lambda holds its own reference to the offset, so the scheduler's clock keeps working
    // even after this FakeClock is destroyed.
    return [offset = offset_] { return *DateTime::from_unix(1'767'225'600 + offset->load(), 0); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

inline Object args(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}
inline Object fake_args(std::string_view text) {
  return args({{"text", Value::from_string(text)}});
}

// Member order matters: fake is built first, so its factory table is ready when the scheduler is
// made, and clock, built after the scheduler, is ready by the time the constructor's body runs.
struct Rig {
  // Delegates so that one event channel can be split: the sender goes to the scheduler and the
  // receiver to events.
  explicit Rig(uint64_t max_executions = 1000, std::optional<uint32_t> force_interval = std::nullopt)
      : Rig(async::channel<Event>(), max_executions, force_interval) {}

  FakeKind fake;
  async::Receiver<Event> events;
  Scheduler scheduler;
  FakeClock clock;

  void schedule(ItemId id, uint32_t interval, Object source_args, ConfigTree tree = {}, uint64_t delay = 0,
                SourceType type = kFakeType) {
    scheduler.execute(command::ScheduleItem{id, type, std::move(source_args), std::move(tree), interval,
                                            delay, std::nullopt});
  }
  // Hands every waiting run message to the scheduler.
  void pump() {
    while (auto m = scheduler.messages()->try_recv()) scheduler.on_message(std::move(*m));
  }
  std::vector<Event> take_events() {
    std::vector<Event> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The oneshot is polled once, right after execute, with no waiting. Only a command answered
  // during execute gives a value; any other gives nullopt.
  template <typename T, typename Make>
  std::optional<T> ask(Make make) {
    auto [tx, rx] = async::oneshot<T>();
    scheduler.execute(make(std::move(tx)));
    auto answer = rx.poll();
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }
  std::optional<DateTime> next_run(ItemId id) {
    // The outer optional is the answer and is dereferenced; the inner one is nullopt for an item
    // with no next run, such as one never scheduled.
    return *ask<std::optional<DateTime>>([&](auto tx) { return command::GetNextRunAt{id, std::move(tx)}; });
  }
  std::optional<DateTime> last_run(ItemId id) {
    return *ask<std::optional<DateTime>>([&](auto tx) { return command::GetLastRunAt{id, std::move(tx)}; });
  }
  uint64_t address_count(Value address) {
    return *ask<uint64_t>([&](auto tx) { return command::GetAddressRunningCount{address, std::move(tx)}; });
  }
  const ScheduleEntry& entry(ItemId id) { return *scheduler.entry(id); }

 private:
  Rig(std::pair<async::Sender<Event>, async::Receiver<Event>> ch, uint64_t max_executions,
      std::optional<uint32_t> force_interval)
      : events(std::move(ch.second)),
        scheduler(Scheduler::create(std::move(ch.first), max_executions, 20, force_interval, fake.kinds)) {
    // Set before any command, so every time the scheduler books comes from the fake clock.
    scheduler.set_clock(clock.fn());
  }
};

}  // namespace va::testing
