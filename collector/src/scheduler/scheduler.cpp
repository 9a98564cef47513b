// The scheduler's creation, its loop and the runs it starts and books.
#include "collector/src/scheduler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "collector/src/events/event_debug.hpp"
#include "collector/src/scheduler/internal.hpp"
#include "core/src/async/interval.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"
#include "core/src/vars/secrets.hpp"

namespace va {

using namespace scheduler_detail;

// --- Creation and the loop --------------------------------------------------

Scheduler::Scheduler(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                     std::optional<uint32_t> force_interval, SourceFactoryPtr kinds, EventBudget& budget)
    : force_interval_(force_interval),
      kinds_(kinds ? std::move(kinds) : std::make_shared<const SourceFactory>()),
      events_tx_(std::move(events_tx), budget),
      max_executions_(max_executions),
      tick_ms_(std::max<uint64_t>(tick_ms, 1)),
      msg_tx_([] {
        auto [tx, rx] = async::channel<SchedulerMessage>();
        return std::move(tx);
      }()) {}

Scheduler Scheduler::create(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                            std::optional<uint32_t> force_interval, SourceFactoryPtr kinds,
                            EventBudget* budget) {
  Scheduler s(std::move(events_tx), max_executions, tick_ms, force_interval, std::move(kinds),
              budget ? *budget : queued_events());
  auto [tx, rx] = async::channel<SchedulerMessage>();
  s.msg_tx_ = std::move(tx);
  s.msg_rx_.emplace(std::move(rx));
  if (force_interval) {
    log::warn(kTarget, "WARNING Forcing all items to run every {} seconds", *force_interval);
  }
  return s;
}

SchedulerHandle Scheduler::start(const asio::any_io_executor& ex) && {
  auto [cmd_tx, cmd_rx] = async::channel<SchedulerCommand>();
  log::info(kTarget, "Scheduler tick: {}ms", tick_ms_);
  SchedulerHandle handle(std::move(cmd_tx), kinds_, unforwarded_);  // before the loop takes the scheduler
  async::spawn(ex, run(std::move(*this), std::move(cmd_rx)));
  return handle;
}

SchedulerHandle Scheduler::start() && {
  auto ex = async::current_executor();
  if (!ex) {
    // A programming error: there is no runtime to run the loop on.
    log::error(kTarget, "Scheduler started outside the runtime");
    std::abort();
  }
  return std::move(*this).start(*ex);
}

asio::awaitable<void> Scheduler::run(Scheduler self, async::Receiver<SchedulerCommand> commands) {
  // The first tick is due at once, then every tick_ms; late ticks catch up.
  async::IntervalTimer ticks{std::chrono::milliseconds(self.tick_ms_)};
  // Kept in the scheduler: a command (the stop's flush) handles what waits.
  MessageReceiver& messages = *self.msg_rx_;
  for (;;) {
    auto input = co_await async::select(commands, messages, ticks);
    if (input.index() == 0) {
      auto& command = std::get<0>(input);
      if (!command) {
        if (self.stopped()) break;
        log::error(kTarget, "Error receiving next command");
        co_return;
      }
      self.execute(std::move(*command));
    } else if (input.index() == 1) {
      auto& message = std::get<1>(input);
      if (!message) {
        log::error(kTarget, "Error receiving next message");
        co_return;
      }
      self.on_message(std::move(*message));
    } else {
      self.run_due_items();
    }
  }
  // Stopped, and the handles are gone: the schedule and its sources go now.
  // The runs still in progress end on their own; what they emit is counted
  // as dropped, in one record once the last of them has ended (or the
  // runtime ends).
  MessageReceiver late = std::move(*self.msg_rx_);
  BoundedEventSender dropped = std::move(self.events_tx_);
  UnforwardedEvents unforwarded = self.unforwarded_;
  { Scheduler ended = std::move(self); }
  while (auto message = co_await late.recv()) {
    const bool counted = message->counted();
    if (auto event = std::move(*message).into_event()) {
      (void)dropped.send(std::move(*event));
      if (counted) unforwarded->fetch_sub(1);
    }
  }
}

void Scheduler::execute(SchedulerCommand command) {
  std::visit([this](auto& c) { on(std::move(c)); }, command);
}

void Scheduler::forward_waiting(MessageReceiver& messages) {
  for (std::size_t n = messages.len(); n > 0; --n) {
    auto message = messages.try_recv();
    if (!message) break;
    on_message(std::move(*message));
  }
}

void Scheduler::on_message(SchedulerMessage message) {
  if (auto* event = std::get_if<Event>(&message.data())) {
    if (log::enabled(log::Level::Trace, kTarget)) {
      // An Error event quotes the run's error text; its item's secrets stay out of the record.
      std::string text = event_debug(*event);
      if (auto origin = event->origin_id()) {
        if (const ScheduleEntry* entry = this->entry(*origin))
          text = mask_secret_values(text, VarScope(vars_, entry->config_tree));
      }
      log::trace(kTarget, "Got event: {}", text);
    }
    // Within the room for waiting events; a gone session drops it silently.
    // Let go of the count once it is on the session's channel (which counts
    // it from then on) or dropped.
    (void)events_tx_.send(std::move(*event));
    if (message.counted()) unforwarded_->fetch_sub(1);
  } else if (auto* state = std::get_if<SetStateMessage>(&message.data())) {
    // Kept only for scheduled items: an unscheduled item would never use it.
    if (const uint32_t at = find_slot(state->item_id); at != kNone) {
      Slot& slot = slots_[at];
      if (!slot.state) ++states_;
      slot.state = std::move(state->state);
    }
  } else {
    book_item_done(std::get<ItemDoneMessage>(message.data()));
  }
}

// --- Runs -------------------------------------------------------------------------

MessageEmitter Scheduler::run_emitter(uint32_t at) {
  RunSharePtr share;
  if (spare_shares_.empty()) {
    share = std::make_unique<RunShare>(msg_tx_, unforwarded_);
    share->returns = true;
  } else {
    share = std::move(spare_shares_.back());
    spare_shares_.pop_back();
    share->copies.store(1, std::memory_order_relaxed);
  }
  share->slot = at;
  const ScheduleEntry& entry = slots_[at].entry;
  return MessageEmitter(entry.item_id, entry.address_hash, std::move(share));
}

void Scheduler::run_due_items() {
  if (stopped()) return;
  events_tx_.tick();
  if (running_ >= max_executions_) {
    log::debug(kTarget, "Maximum number of items ({}) already running, waiting for next iteration",
               max_executions_);
    return;
  }
  // Due entries in next-run order, earliest first (ties in slot order; the
  // order among equal next runs carries no meaning). Running items are not in
  // the heap; items held back go back into it and stay due for the next tick.
  const DueKey due_by = DueKey::of(now(), kNone);
  started_.clear();
  held_.clear();
  while (!due_.empty() && !(due_by < due_.front())) {
    const uint32_t at = due_pop();
    Slot& slot = slots_[at];
    ScheduleEntry* entry = &slot.entry;
    auto source = prepare_source(slot);
    if (!source) {
      // Once per entry and source: the item stays due and would repeat this
      // at every tick otherwise.
      if (!entry->missing_source_reported) {
        log::error(kTarget, "Item {} has no source", entry->item_id.debug());
        entry->missing_source_reported = true;
      }
      held_.push_back(at);
      continue;
    }
    const VarScope scope(vars_, entry->config_tree);
    if (entry->address_hash) {
      const uint64_t hash = *entry->address_hash;
      auto count = running_per_address_.find(hash);
      if (const Value* limit = scope.get("system.max_executions")) {
        if (auto max = limit->as_i64();
            max && count != running_per_address_.end() && count->second >= static_cast<uint64_t>(*max)) {
          log::debug(
              kTarget,
              "Maximum number of items ({}) already running for group ({}), waiting for next iteration",
              count->second, hash);
          held_.push_back(at);
          continue;
        }
      }
      if (count == running_per_address_.end()) {
        running_per_address_.emplace(hash, 1);
      } else {
        ++count->second;
      }
    }
    started_.push_back(at);
    if (log::enabled(log::Level::Trace, kTarget)) {
      log::trace(kTarget, "Running item {} [{}]", entry->item_id.debug(), tree_debug(entry->config_tree));
    }
    MessageEmitter emitter = run_emitter(at);
    if (auto ran = std::move(*source).run(scope, emitter); !ran) {
      const std::string text = ran.error().display();
      log::error(kTarget, "Error running source {}: {}", entry->item_id.debug(),
                 mask_secret_values(text, scope));
      emitter.error(text);
    }
    if (started_.size() + running_ >= max_executions_) {
      log::debug(kTarget, "Maximum number of items ({}) already running, waiting for next iteration",
                 max_executions_);
      break;  // the emitter is released on leaving the scope
    }
  }
  for (const uint32_t at : held_) due_push(at);
  // Marked only now, before the loop reads its next message, so an ItemDone
  // always finds the run of a start made here.
  const DateTime started_at = now();
  for (const uint32_t at : started_) slots_[at].running_since = started_at;
  running_ += started_.size();
}

void Scheduler::book_item_done(ItemDoneMessage& done) {
  if (log::enabled(log::Level::Trace, kTarget)) log::trace(kTarget, "Item Done: {}", done.item_id.debug());
  if (done.share) {
    // At most one spare per run that can be in progress at once.
    if (spare_shares_.size() < max_executions_) spare_shares_.push_back(std::move(done.share));
    done.share.reset();
  }
  // The slot the run was started from, unless its item has since left it.
  uint32_t at = done.slot;
  if (at >= slots_.size() || !slots_[at].live || slots_[at].entry.item_id != done.item_id) {
    at = find_slot(done.item_id);
  }
  std::optional<DateTime> started;
  if (at != kNone) {
    Slot& slot = slots_[at];
    if (slot.running_since) {
      started = slot.running_since;
      slot.running_since.reset();
      --running_;
    }
    // One reading of the clock: the run's end, its duration and the next run
    // all measure from the same instant.
    const DateTime ended = now();
    slot.entry.last_run = ended;
    if (started) {
      slot.entry.last_duration_ms = duration_ms(*started, ended);
      slot.entry.next_run = add_seconds(ended, slot.entry.interval);
      due_push(at);
    } else {
      set_next_run(slot, add_seconds(ended, slot.entry.interval));
    }
  } else if (auto orphan = orphan_runs_.find(done.item_id); orphan != orphan_runs_.end()) {
    orphan_runs_.erase(orphan);
    --running_;
  }
  if (done.address_hash) {
    if (auto it = running_per_address_.find(*done.address_hash);
        it != running_per_address_.end() && it->second > 0) {
      --it->second;
    }
  }
  ++completed_runs_;
}

void Scheduler::run_item(ItemId item_id, MessageEmitter emitter) {
  if (stopped()) return;
  const uint32_t at = find_slot(item_id);
  if (at == kNone) {
    log::warn(kTarget, "run_item: item not found ({})", item_id.debug());
    return;
  }
  const Slot& slot = slots_[at];
  auto source = prepare_source(slot);
  if (!source) return;
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, "Manually running item {} [{}]", item_id.debug(), tree_debug(slot.entry.config_tree));
  }
  const VarScope scope(vars_, slot.entry.config_tree);
  if (auto ran = std::move(*source).run(scope, emitter); !ran) {
    const std::string text = ran.error().display();
    log::error(kTarget, "Error running source {}: {}", item_id.debug(), mask_secret_values(text, scope));
    emitter.error(text);
  }
}

void Scheduler::run_test_source(Source source, const ConfigTree& config_tree, Object settings,
                                MessageEmitter emitter) {
  if (stopped()) return;
  settings = settings.with("system.enable_trace", Value::from_bool(true));
  const VarScope scope(vars_, config_tree, &settings);
  if (auto ran = std::move(source).run(scope, emitter); !ran) {
    const std::string text = ran.error().display();
    log::error(kTarget, "Error running test source: {}", mask_secret_values(text, scope));
    emitter.error(text);
  }
}

}  // namespace va
