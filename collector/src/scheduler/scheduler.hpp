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
//
// Entries live in a slot vector. A tick takes the due entries from a heap of
// (next run, item) keys that carries the slot, and every run's emitter (and so
// its ItemDone) carries the slot too, so the work of a run touches no map
// keyed by item or source: the maps are consulted only by commands.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "collector/src/events/event.hpp"
#include "collector/src/events/queued_events.hpp"
#include "collector/src/scheduler/commands.hpp"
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
  // `kinds` (an empty table when null), which the handles share. Events go
  // to `events_tx` within the room of `budget` (the agent's, queued_events(),
  // when null); what does not fit is dropped and counted (BoundedEventSender).
  static Scheduler create(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                          std::optional<uint32_t> force_interval, SourceFactoryPtr kinds,
                          EventBudget* budget = nullptr);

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
  void run_item(ItemId item_id, MessageEmitter emitter);
  void run_test_source(Source source, const ConfigTree& config_tree, Object settings, MessageEmitter emitter);

  // Since the stop's last flush (command::FinalFlush): no run starts, and
  // events are dropped and counted instead of forwarded. The loop then ends
  // once every handle is gone, and counts what the runs still in progress
  // emit until they have ended.
  bool stopped() const { return events_tx_.is_closed(); }
  // What the runs emitted and the scheduler has not forwarded yet (see
  // SchedulerHandle::unforwarded_events).
  std::size_t unforwarded_events() const { return unforwarded_->load(); }

  // The receiving end of the message channel, for driving the scheduler
  // without its task.
  MessageReceiver* messages() { return msg_rx_ ? &*msg_rx_ : nullptr; }
  // The entry of a scheduled item; null for others.
  const ScheduleEntry* entry(const ItemId& item_id) const;
  // Writes the schedule image: the entry count (u64 LE), then per entry the
  // ItemId variant index (u32 LE), the id (i64 LE, not for None), the byte
  // length (u64 LE) and the RFC 3339 text of the next run.
  std::string schedule_image() const;
  SchedulerStats stats() const;
  // Replaces the wall clock (tests).
  void set_clock(ClockFn now) { now_ = std::move(now); }

 private:
  Scheduler(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
            std::optional<uint32_t> force_interval, SourceFactoryPtr kinds, EventBudget& budget);
  static asio::awaitable<void> run(Scheduler self, async::Receiver<SchedulerCommand> commands);

  static constexpr uint32_t kNone = UINT32_MAX;

  // One scheduled item and its bookkeeping.
  struct Slot {
    ScheduleEntry entry;
    std::optional<Value> state;  // handed to the source before each run
    // Set while a run the tick started is in progress.
    std::optional<DateTime> running_since;
    uint32_t source = kNone;    // in sources_
    uint32_t heap_pos = kNone;  // in due_; none while running or free
    bool live = false;
  };
  // One shared source: made from the first user's arguments (retried by the
  // next user while it fails) and dropped with its last user.
  struct SourceSlot {
    std::optional<Source> source;
    uint64_t hash = 0;
    uint64_t users = 0;
  };
  // A key of the due heap: the next run's seconds (shifted so that unsigned
  // order is time order), then its nanoseconds and the slot, which breaks
  // ties; two integer comparisons order two keys.
  struct DueKey {
    uint64_t secs;
    uint64_t nanos_slot;

    static DueKey of(const DateTime& t, uint32_t slot) {
      return {static_cast<uint64_t>(t.unix_seconds()) ^ (uint64_t{1} << 63),
              (uint64_t{t.nanos()} << 32) | slot};
    }
    uint32_t slot() const { return static_cast<uint32_t>(nanos_slot); }
    friend bool operator<(const DueKey& a, const DueKey& b) {
      return a.secs != b.secs ? a.secs < b.secs : a.nanos_slot < b.nanos_slot;
    }
  };

  DateTime now() const { return now_ ? now_() : DateTime::now(); }
  std::optional<uint64_t> item_address_hash(const ConfigTree& config_tree) const;
  uint32_t find_slot(const ItemId& item_id) const;
  // The slot of `hash`'s source with one more user, creating the source from
  // the arguments when it is missing.
  uint32_t acquire_source(uint64_t hash, SourceType type, Object args);
  void release_source(uint32_t source);
  // The source of the slot, rendered for its item and given its state.
  std::optional<Source> prepare_source(const Slot& slot) const;
  void rebase(Slot& slot);
  // Every change of an entry's next run goes through here, keeping the due
  // heap in step.
  void set_next_run(Slot& slot, DateTime next_run);
  void book_item_done(ItemDoneMessage& done);
  // The scheduler's own emitter for a run of `slot`.
  MessageEmitter run_emitter(uint32_t slot);

  // The due heap.
  void due_push(uint32_t slot);
  void due_remove(uint32_t slot);
  uint32_t due_pop();
  void due_place(std::size_t pos, DueKey key);
  void due_sift_up(std::size_t pos);
  void due_sift_down(std::size_t pos);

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
  void on(command::FinalFlush c);
  // Handles the messages waiting in `messages` when called (not those that
  // arrive meanwhile, so that a busy run cannot hold it up).
  void forward_waiting(MessageReceiver& messages);

  std::optional<uint32_t> force_interval_;
  SourceFactoryPtr kinds_;
  BoundedEventSender events_tx_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::unordered_map<ItemId, uint32_t> slot_of_;
  std::vector<SourceSlot> sources_;
  std::vector<uint32_t> free_sources_;
  std::unordered_map<uint64_t, uint32_t> source_of_;  // by source hash
  uint64_t made_sources_ = 0;
  uint64_t states_ = 0;
  // Runs whose item was unscheduled while they were in progress, with their
  // start; an item scheduled again under the same id takes its run back.
  std::unordered_map<ItemId, DateTime> orphan_runs_;
  uint64_t running_ = 0;
  std::unordered_map<uint64_t, uint64_t> running_per_address_;
  VarStore vars_;
  uint64_t max_executions_;
  uint64_t tick_ms_;
  uint64_t completed_runs_ = 0;

  MessageSender msg_tx_;
  std::optional<MessageReceiver> msg_rx_;
  // Shared with the runs' shares and the handles; outlives the scheduler.
  UnforwardedEvents unforwarded_ = std::make_shared<std::atomic<std::size_t>>(0);
  ClockFn now_;
  // The entries that are not running, ordered by next run, so that a tick
  // visits only the items that are due instead of the whole schedule.
  std::vector<DueKey> due_;
  // Shares of ended runs, ready for the next runs.
  std::vector<RunSharePtr> spare_shares_;
  // Scratch lists of one tick, kept to avoid reallocating them every tick.
  std::vector<uint32_t> started_;
  std::vector<uint32_t> held_;
};

}  // namespace va
