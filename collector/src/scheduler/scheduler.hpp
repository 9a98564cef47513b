// The scheduler: one task that owns every scheduled item, the configured
// sources, the configuration variables and the bookkeeping of runs in
// progress. It serves three inputs, one per turn, starting from a random one:
// its command channel (from `SchedulerHandle`s), its message channel (from the
// emitters of runs) and a periodic tick that starts the items that are due,
// within a global limit of runs in progress and a per-address limit read from
// the item's "system.max_executions" variable. A run is over when the last
// copy of its emitter is gone; its next run is measured from that moment.
//
// Sources are shared by every item with the same kind and arguments and are
// dropped when no item refers to them any more; an item's stored state is
// dropped when the item is unscheduled or its source changes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "collector/src/scheduler/commands.hpp"
#include "collector/src/scheduler/emitter.hpp"
#include "collector/src/scheduler/event.hpp"
#include "collector/src/source/source.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/value/datetime.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct ScheduleEntry {
  std::optional<uint64_t> address_hash;
  ItemId item_id;
  ConfigTree config_tree;
  std::optional<uint32_t> original_interval;
  std::optional<uint32_t> last_duration_ms;
  uint64_t source_hash = 0;
  DateTime next_run;
  uint32_t interval = 0;
  std::optional<DateTime> last_run;
  // "has no source" was logged for the entry's current source.
  bool missing_source_reported = false;
};

class Scheduler {
 public:
  using EventSender = async::Sender<Event>;
  using ClockFn = std::function<DateTime()>;

  // `tick_ms` of 0 counts as 1. With `force_interval`, every scheduled item
  // runs at that interval (WARN record at creation). Sources are made by
  // `kinds` (an empty table when null), which the handles share.
  static Scheduler create(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                          std::optional<uint32_t> force_interval, SourceFactoryPtr kinds);

  Scheduler(Scheduler&&) noexcept = default;
  Scheduler& operator=(Scheduler&&) noexcept = default;

  // Moves the scheduler into its loop task on `ex` and gives the handle. The
  // loop ends when every handle copy is gone.
  SchedulerHandle start(const asio::any_io_executor& ex) &&;
  // The same on the calling thread's runtime (which must exist).
  SchedulerHandle start() &&;

  // --- The loop's steps, public so that tests and benchmarks can drive a
  // scheduler without its task. None of them waits.
  void execute(SchedulerCommand command);
  void on_message(SchedulerMessage message);
  void run_due_items();
  std::optional<Source> prepare_source(const ScheduleEntry& entry) const;
  void run_item(ItemId item_id, MessageEmitter emitter);
  void run_test_source(Source source, const ConfigTree& config_tree, Object settings, MessageEmitter emitter);

  // The receiving end of the message channel, for driving the scheduler
  // without its task; null once the loop task has taken it.
  MessageReceiver* messages() { return msg_rx_ ? &*msg_rx_ : nullptr; }
  const std::unordered_map<ItemId, ScheduleEntry>& schedule() const { return schedule_; }
  SchedulerStats stats() const;
  // Replaces the wall clock (tests).
  void set_clock(ClockFn now) { now_ = std::move(now); }

 private:
  Scheduler(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
            std::optional<uint32_t> force_interval, SourceFactoryPtr kinds);
  static asio::awaitable<void> run(Scheduler self, async::Receiver<SchedulerCommand> commands);

  DateTime now() const { return now_ ? now_() : DateTime::now(); }
  std::optional<uint64_t> item_address_hash(const ConfigTree& config_tree) const;
  // Makes sure `sources` holds the source of `hash` (creating it from the
  // arguments when missing) and counts one more user of it.
  void acquire_source(uint64_t hash, SourceType type, Object args);
  void release_source(uint64_t hash);
  void rebase(ScheduleEntry& entry);
  // Every change of an entry's next run goes through here, keeping the index
  // of next runs in step.
  void set_next_run(ScheduleEntry& entry, DateTime next_run);
  void book_item_done(const ItemDoneMessage& done);

  void on(command::ScheduleItem c);
  void on(command::TestSource c);
  void on(command::RunItem c);
  void on(command::GetLastRunAt c);
  void on(command::GetNextRunAt c);
  void on(command::UnscheduleItem c);
  void on(command::SetItemConfigTree c);
  void on(command::SetItemInterval c);
  void on(command::ReduceItemInterval c);
  void on(command::ResetItemInterval c);
  void on(command::AddConfig c);
  void on(command::RemoveConfig c);
  void on(command::UpdateItemSource c);
  void on(command::GetStats c);
  void on(command::DumpSchedule c);
  void on(command::GetAddressRunningCount c);

  std::optional<uint32_t> force_interval_;
  SourceFactoryPtr kinds_;
  EventSender events_tx_;
  std::unordered_map<uint64_t, Source> sources_;
  std::unordered_map<uint64_t, uint64_t> source_users_;  // entries per source hash
  std::unordered_map<ItemId, Value> states_;
  std::unordered_map<ItemId, ScheduleEntry> schedule_;
  std::unordered_map<ItemId, DateTime> running_;
  std::unordered_map<uint64_t, uint64_t> running_per_address_;
  VarStore vars_;
  uint64_t max_executions_;
  uint64_t tick_ms_;
  uint64_t completed_runs_ = 0;

  MessageSender msg_tx_;
  std::optional<MessageReceiver> msg_rx_;
  ClockFn now_;
  // The scheduled items ordered by next run, so that a tick visits only the
  // items that are due instead of the whole schedule.
  struct DueKey {
    DateTime next_run;
    ItemId item_id;
    friend bool operator<(const DueKey& a, const DueKey& b) {
      if (a.next_run != b.next_run) return a.next_run < b.next_run;
      if (a.item_id.kind != b.item_id.kind) return a.item_id.kind < b.item_id.kind;
      return a.item_id.id < b.item_id.id;
    }
  };
  std::set<DueKey> by_next_run_;
  // Scratch list of one tick, kept to avoid reallocating it every tick.
  std::vector<ItemId> started_;
};

// Writes the schedule image: the entry count (u64 LE), then per entry the
// ItemId variant index (u32 LE), the id (i64 LE, not for None), the byte length
// (u64 LE) and the RFC 3339 text of the next run.
std::string schedule_image(const std::unordered_map<ItemId, ScheduleEntry>& schedule);

}  // namespace va
