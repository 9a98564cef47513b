// The commands the scheduler carries out, and the handle that sends them.
#include "collector/src/scheduler/scheduler.hpp"

#include <algorithm>

#include "collector/src/scheduler/internal.hpp"
#include "core/src/log/log.hpp"

namespace va {

using namespace scheduler_detail;

// --- Commands -------------------------------------------------------------------

void Scheduler::on(command::ScheduleItem c) {
  // Items with the same type and arguments share one source, found by this hash. Each
  // acquire_source here is paired with a release_source when the item leaves or changes source.
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  const auto address = item_address_hash(c.config_tree);
  const uint32_t source = acquire_source(hash, c.source_type, std::move(c.source_args));

  ScheduleEntry entry;
  entry.address_hash = address;
  entry.item_id = c.item_id;
  entry.config_tree = std::move(c.config_tree);
  entry.source_hash = hash;
  // When first_run is given it replaces now as the base, and delay_secs is added to either one; a
  // schedule_item call passes a delay of 1 and no first_run, so the item first runs one second
  // from now.
  entry.next_run = add_seconds(c.first_run ? *c.first_run : now(), c.delay_secs);
  // When force_interval_ is set, it overrides the interval of every item scheduled.
  entry.interval = force_interval_ ? *force_interval_ : c.interval;

  // A reschedule keeps the slot. The new source is acquired before the old one is released, so a
  // source shared by the old and new entry is never dropped in between.
  if (const uint32_t at = find_slot(c.item_id); at != kNone) {
    // Scheduled again: a new entry in the same slot; a run in progress stays.
    Slot& slot = slots_[at];
    const uint64_t old_hash = slot.entry.source_hash;
    const uint32_t old_source = slot.source;
    slot.entry = std::move(entry);
    slot.source = source;
    release_source(old_source);
    // Per-item state survives only while the source hash stays the same; states_ counts the slots
    // that hold a state.
    if (old_hash != hash && slot.state) {
      slot.state.reset();
      --states_;
    }
    set_next_run(slot, slot.entry.next_run);
    return;
  }
  // A new item takes a slot from the pool, reusing one from free_slots_ when there is one.
  const uint32_t at = take_from_pool(slots_, free_slots_);
  Slot& slot = slots_[at];
  slot.entry = std::move(entry);
  slot.source = source;
  slot.live = true;
  slot_of_.emplace(c.item_id, at);
  // A run of the item's earlier entry still in progress becomes this one's.
  if (auto orphan = orphan_runs_.find(c.item_id); orphan != orphan_runs_.end()) {
    // The inherited start time marks the slot as running, so only an item without an inherited run
    // is pushed as due here.
    slot.running_since = orphan->second;
    orphan_runs_.erase(orphan);
  } else {
    due_push(at);
  }
}

void Scheduler::on(command::UpdateItemSource c) {
  const uint32_t at = find_slot(c.item_id);
  // An unknown item is ignored without a log, unlike the interval commands.
  if (at == kNone) return;
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  const uint32_t source = acquire_source(hash, c.source_type, std::move(c.source_args));
  Slot& slot = slots_[at];
  const uint64_t old_hash = slot.entry.source_hash;
  const uint32_t old_source = slot.source;
  slot.entry.source_hash = hash;
  slot.source = source;
  release_source(old_source);
  // A new hash drops the kept state and clears missing_source_reported, so a missing new source is
  // reported again. The same hash keeps both.
  if (old_hash != hash) {
    if (slot.state) {
      slot.state.reset();
      --states_;
    }
    slot.entry.missing_source_reported = false;
  }
}

void Scheduler::on(command::UnscheduleItem c) {
  auto found = slot_of_.find(c.item_id);
  if (found == slot_of_.end()) return;
  const uint32_t at = found->second;
  slot_of_.erase(found);
  Slot& slot = slots_[at];
  due_remove(at);
  // A run still in progress is kept by item id in orphan_runs_, so scheduling the same id again
  // picks that run up instead of starting a second one.
  if (slot.running_since) orphan_runs_.insert_or_assign(c.item_id, *slot.running_since);
  release_source(slot.source);
  if (slot.state) --states_;
  // The slot is emptied and returned to the free list, where the next new item may reuse its
  // index.
  slot = Slot{};
  free_slots_.push_back(at);
}

void Scheduler::on(command::SetItemConfigTree c) {
  if (const uint32_t at = find_slot(c.item_id); at != kNone)
    slots_[at].entry.config_tree = std::move(c.config_tree);
}

void Scheduler::on(command::SetItemInterval c) {
  const uint32_t at = find_slot(c.item_id);
  if (at == kNone) {
    log::error(kTarget, "Item {} not found", c.item_id.debug());
    return;
  }
  auto& entry = slots_[at].entry;
  // While a reduction is in force, only the saved interval is changed; the reduced interval stays
  // until ResetItemInterval restores the newly saved one.
  if (entry.original_interval) {
    entry.original_interval = c.interval;
    return;
  }
  entry.interval = c.interval;
  rebase(slots_[at]);
}

void Scheduler::on(command::ReduceItemInterval c) {
  const uint32_t at = find_slot(c.item_id);
  if (at == kNone) {
    log::error(kTarget, "Item {} not found", c.item_id.debug());
    return;
  }
  auto& entry = slots_[at].entry;
  // Only a shorter interval is applied: with an interval of 60, a request for 30 takes effect and
  // a request for 90 is ignored.
  if (c.interval >= entry.interval) return;
  log::info(kTarget, "Updating item {} interval to {}", c.item_id.debug(), c.interval);
  // Only the first reduction saves the interval to go back to. After reductions 60 to 30 to 10, a
  // reset restores 60.
  if (!entry.original_interval) entry.original_interval = entry.interval;
  entry.interval = c.interval;
  rebase(slots_[at]);
}

void Scheduler::on(command::ResetItemInterval c) {
  const uint32_t at = find_slot(c.item_id);
  if (at == kNone) {
    log::error(kTarget, "Item {} not found", c.item_id.debug());
    return;
  }
  auto& entry = slots_[at].entry;
  // There is nothing to restore when no reduction is in force.
  if (!entry.original_interval) return;
  log::info(kTarget, "Resetting item {} interval to {}", c.item_id.debug(), *entry.original_interval);
  entry.interval = *entry.original_interval;
  entry.original_interval.reset();
  rebase(slots_[at]);
}

void Scheduler::on(command::AddConfig c) {
  vars_.add_group(c.group_id, c.config);
}

void Scheduler::on(command::RemoveConfig c) {
  vars_.remove_group(c.group_id);
  for (auto& slot : slots_) {
    // The removed group id is erased from every live item's config tree, so no item still lists
    // the group.
    if (slot.live) std::erase(slot.entry.config_tree, c.group_id);
  }
}

void Scheduler::on(command::GetLastRunAt c) {
  std::optional<DateTime> answer;
  // An unknown item is answered with nullopt, and the result of sending the reply is discarded.
  if (const ScheduleEntry* found = entry(c.item_id)) answer = found->last_run;
  (void)std::move(c.reply).send(answer);
}

void Scheduler::on(command::GetNextRunAt c) {
  std::optional<DateTime> answer;
  if (const ScheduleEntry* found = entry(c.item_id)) answer = found->next_run;
  (void)std::move(c.reply).send(answer);
}

void Scheduler::on(command::GetAddressRunningCount c) {
  uint64_t count = 0;
  // An address with no entry in running_per_address_ is answered with 0.
  if (auto it = running_per_address_.find(address_hash(c.address)); it != running_per_address_.end()) {
    count = it->second;
  }
  (void)std::move(c.reply).send(count);
}

void Scheduler::on(command::FinalFlush c) {
  // Waiting messages are forwarded before the events channel is closed, so nothing queued before
  // the flush is lost; the reply then tells the sender the flush is done.
  forward_waiting(*msg_rx_);
  events_tx_.close();
  (void)std::move(c.reply).send(true);
}

void Scheduler::on(command::RunItem c) {
  run_item(c.item_id, std::move(c.emitter));
}

void Scheduler::on(command::TestSource c) {
  run_test_source(std::move(c.source), c.config_tree, std::move(c.settings), std::move(c.emitter));
}

// --- Handle ---------------------------------------------------------------------

void SchedulerHandle::send(SchedulerCommand command) const {
  // A failed send is only logged; the caller gets no error.
  if (auto sent = tx_.send(std::move(command)); !sent) {
    log::error(kTarget, "Error sending command: {}", sent.error().display());
  }
}

void SchedulerHandle::schedule_item(ItemId item_id, SourceType source_type, Object source_args,
                                    ConfigTree config_tree, uint32_t interval) const {
  // The item is scheduled with a delay of one second and no fixed first run.
  send(command::ScheduleItem{item_id, source_type, std::move(source_args), std::move(config_tree), interval,
                             1, std::nullopt});
}

void SchedulerHandle::update_item_source(ItemId item_id, SourceType source_type, Object source_args) const {
  send(command::UpdateItemSource{item_id, source_type, std::move(source_args)});
}

void SchedulerHandle::set_item_interval(ItemId item_id, uint32_t interval) const {
  send(command::SetItemInterval{item_id, interval});
}

void SchedulerHandle::reduce_item_interval(ItemId item_id, uint32_t interval) const {
  send(command::ReduceItemInterval{item_id, interval});
}

void SchedulerHandle::reset_item_interval(ItemId item_id) const {
  send(command::ResetItemInterval{item_id});
}

void SchedulerHandle::unschedule_item(ItemId item_id) const {
  send(command::UnscheduleItem{item_id});
}

void SchedulerHandle::add_config(int64_t group_id, Object variables) const {
  send(command::AddConfig{group_id, std::move(variables)});
}

asio::awaitable<std::expected<std::vector<Event>, SourceCreateError>> SchedulerHandle::test_source(
    SourceType source_type, Object source_args, Object settings, ConfigTree config_tree) const {
  // A private channel collects this test's messages, and its emitter carries no item id.
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter emitter(ItemId::none(), std::nullopt, std::move(tx));
  // With no kind table, or when the source cannot be created from the arguments, the test fails
  // before any command is sent.
  if (!kinds_) co_return std::unexpected(SourceCreateError{FieldError::not_implemented()});
  auto source = kinds_->create(source_type, std::move(source_args));
  if (!source) co_return std::unexpected(SourceCreateError{std::move(source.error())});
  send(command::TestSource{std::move(*source), std::move(config_tree), std::move(settings),
                           std::move(emitter)});
  std::vector<Event> events;
  // Events are gathered until the ItemDoneMessage that ends the run, or until the channel closes.
  // Messages that do not convert to an event are dropped.
  while (auto message = co_await rx.recv()) {
    if (std::holds_alternative<ItemDoneMessage>(message->data())) break;
    if (auto event = std::move(*message).into_event()) events.push_back(std::move(*event));
  }
  co_return events;
}

}  // namespace va
