#include "collector/src/scheduler/scheduler.hpp"
#include "collector/src/events/event_debug.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/src/async/interval.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"
#include "core/src/vars/secrets.hpp"

namespace va {

namespace {

constexpr std::string_view kTarget = "scheduler";

// `t` plus `secs` seconds; saturates at the latest representable instant.
DateTime add_seconds(const DateTime& t, uint64_t secs) {
  const int64_t base = t.unix_seconds();
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - std::max<int64_t>(base, 0));
  if (secs <= limit) {
    if (auto r = DateTime::from_unix(base + static_cast<int64_t>(secs),
                                     std::min<uint32_t>(t.nanos(), 999'999'999))) {
      return *r;
    }
  }
  // Far beyond any real schedule: the latest instant the type can hold.
  for (int64_t years = 250000; years > 0; years /= 2) {
    if (auto r = DateTime::from_unix(int64_t{years} * 31'556'952)) return *r;
  }
  return t;
}

// Whole milliseconds from `start` to `end`, truncated, saturating; a negative
// span (clock set back) also saturates.
uint32_t duration_ms(const DateTime& start, const DateTime& end) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const int64_t secs = end.unix_seconds() - start.unix_seconds();
  if (secs < -1 || secs > int64_t{kMax / 1000} + 1) return kMax;
  const int64_t ns = secs * 1'000'000'000 + (int64_t{end.nanos()} - int64_t{start.nanos()});
  if (ns < 0 || ns / 1'000'000 > kMax) return kMax;
  return static_cast<uint32_t>(ns / 1'000'000);
}

std::string tree_debug(const ConfigTree& tree) {
  return fmt::format("[{}]", fmt::join(tree, ", "));
}

}  // namespace

// --- Creation and the loop --------------------------------------------------

Scheduler::Scheduler(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                     std::optional<uint32_t> force_interval, SourceFactoryPtr kinds)
    : force_interval_(force_interval),
      kinds_(kinds ? std::move(kinds) : std::make_shared<const SourceFactory>()),
      events_tx_(std::move(events_tx)),
      max_executions_(max_executions),
      tick_ms_(std::max<uint64_t>(tick_ms, 1)),
      msg_tx_([] {
        auto [tx, rx] = async::channel<SchedulerMessage>();
        return std::move(tx);
      }()) {}

Scheduler Scheduler::create(EventSender events_tx, uint64_t max_executions, uint64_t tick_ms,
                            std::optional<uint32_t> force_interval, SourceFactoryPtr kinds) {
  Scheduler s(std::move(events_tx), max_executions, tick_ms, force_interval, std::move(kinds));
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
  SchedulerHandle handle(std::move(cmd_tx), kinds_);  // before the loop takes the scheduler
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
  MessageReceiver messages = std::move(*self.msg_rx_);
  self.msg_rx_.reset();
  for (;;) {
    auto input = co_await async::select(commands, messages, ticks);
    switch (input.index()) {
      case 0: {
        auto& command = std::get<0>(input);
        if (!command) {
          log::error(kTarget, "Error receiving next command");
          co_return;
        }
        self.execute(std::move(*command));
        break;
      }
      case 1: {
        auto& message = std::get<1>(input);
        if (!message) {
          log::error(kTarget, "Error receiving next message");
          co_return;
        }
        self.on_message(std::move(*message));
        break;
      }
      default: self.run_due_items(); break;
    }
  }
}

void Scheduler::execute(SchedulerCommand command) {
  std::visit([this](auto& c) { on(std::move(c)); }, command);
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
    (void)events_tx_.send(std::move(*event));  // a gone session drops it silently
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

// --- Sources and entries ------------------------------------------------------

std::optional<uint64_t> Scheduler::item_address_hash(const ConfigTree& config_tree) const {
  const VarScope scope(vars_, config_tree);
  if (const Value* address = scope.get("net.address")) return address_hash(*address);
  return std::nullopt;
}

uint32_t Scheduler::find_slot(const ItemId& item_id) const {
  auto it = slot_of_.find(item_id);
  return it == slot_of_.end() ? kNone : it->second;
}

const ScheduleEntry* Scheduler::entry(const ItemId& item_id) const {
  const uint32_t at = find_slot(item_id);
  return at == kNone ? nullptr : &slots_[at].entry;
}

uint32_t Scheduler::acquire_source(uint64_t hash, SourceType type, Object args) {
  uint32_t at;
  if (auto it = source_of_.find(hash); it != source_of_.end()) {
    at = it->second;
  } else {
    if (free_sources_.empty()) {
      at = static_cast<uint32_t>(sources_.size());
      sources_.emplace_back();
    } else {
      at = free_sources_.back();
      free_sources_.pop_back();
    }
    sources_[at].hash = hash;
    source_of_.emplace(hash, at);
  }
  SourceSlot& slot = sources_[at];
  ++slot.users;
  if (slot.source) return at;
  auto source = kinds_->create(type, std::move(args));
  if (!source) {
    log::error(kTarget, "{}", source.error().display());
    return at;
  }
  slot.source.emplace(std::move(*source));
  ++made_sources_;
  return at;
}

void Scheduler::release_source(uint32_t at) {
  if (at == kNone) return;
  SourceSlot& slot = sources_[at];
  if (--slot.users > 0) return;
  if (slot.source) --made_sources_;
  source_of_.erase(slot.hash);
  slot = SourceSlot{};
  free_sources_.push_back(at);
}

// --- The due heap ---------------------------------------------------------------
//
// A heap of four children per node in a vector (half the depth of a binary
// heap, and a node's children share a cache line or two); each slot knows
// its position so that a changed next run moves the one key instead of
// searching for it.

namespace {
constexpr std::size_t kDueArity = 4;
}

void Scheduler::due_place(std::size_t pos, DueKey key) {
  slots_[key.slot()].heap_pos = static_cast<uint32_t>(pos);
  due_[pos] = key;
}

void Scheduler::due_sift_up(std::size_t pos) {
  const DueKey key = due_[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / kDueArity;
    if (!(key < due_[parent])) break;
    due_place(pos, due_[parent]);
    pos = parent;
  }
  due_place(pos, key);
}

void Scheduler::due_sift_down(std::size_t pos) {
  const DueKey key = due_[pos];
  const std::size_t size = due_.size();
  for (;;) {
    const std::size_t first = kDueArity * pos + 1;
    if (first >= size) break;
    std::size_t least = first;
    const std::size_t end = std::min(first + kDueArity, size);
    for (std::size_t child = first + 1; child < end; ++child) {
      if (due_[child] < due_[least]) least = child;
    }
    if (!(due_[least] < key)) break;
    due_place(pos, due_[least]);
    pos = least;
  }
  due_place(pos, key);
}

void Scheduler::due_push(uint32_t at) {
  const Slot& slot = slots_[at];
  due_.push_back(DueKey::of(slot.entry.next_run, at));
  due_sift_up(due_.size() - 1);
}

void Scheduler::due_remove(uint32_t at) {
  Slot& slot = slots_[at];
  const std::size_t pos = slot.heap_pos;
  if (pos == kNone) return;
  slot.heap_pos = kNone;
  const DueKey last = due_.back();
  due_.pop_back();
  if (pos == due_.size()) return;
  due_place(pos, last);
  if (pos > 0 && last < due_[(pos - 1) / kDueArity]) {
    due_sift_up(pos);
  } else {
    due_sift_down(pos);
  }
}

uint32_t Scheduler::due_pop() {
  const uint32_t at = due_.front().slot();
  due_remove(at);
  return at;
}

void Scheduler::set_next_run(Slot& slot, DateTime next_run) {
  slot.entry.next_run = next_run;
  // A running entry stays out of the heap until its run ends.
  if (slot.running_since) return;
  const uint32_t at = static_cast<uint32_t>(&slot - slots_.data());
  due_remove(at);
  due_push(at);
}

void Scheduler::rebase(Slot& slot) {
  set_next_run(slot, add_seconds(slot.entry.last_run ? *slot.entry.last_run : now(), slot.entry.interval));
}

std::optional<Source> Scheduler::prepare_source(const Slot& slot) const {
  if (slot.source == kNone || !sources_[slot.source].source) return std::nullopt;
  const Source& source = *sources_[slot.source].source;
  if (!source.record().has_templates() && !slot.state) return source;
  const VarScope scope(vars_, slot.entry.config_tree);
  Source rendered = source.render(scope);
  if (slot.state) rendered.set_state(*slot.state);
  return rendered;
}

// --- Commands -------------------------------------------------------------------

void Scheduler::on(command::ScheduleItem c) {
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  const auto address = item_address_hash(c.config_tree);
  const uint32_t source = acquire_source(hash, c.source_type, std::move(c.source_args));

  ScheduleEntry entry;
  entry.address_hash = address;
  entry.item_id = c.item_id;
  entry.config_tree = std::move(c.config_tree);
  entry.source_hash = hash;
  entry.next_run = add_seconds(c.first_run ? *c.first_run : now(), c.delay_secs);
  entry.interval = force_interval_ ? *force_interval_ : c.interval;

  if (const uint32_t at = find_slot(c.item_id); at != kNone) {
    // Scheduled again: a new entry in the same slot; a run in progress stays.
    Slot& slot = slots_[at];
    const uint64_t old_hash = slot.entry.source_hash;
    const uint32_t old_source = slot.source;
    slot.entry = std::move(entry);
    slot.source = source;
    release_source(old_source);
    if (old_hash != hash && slot.state) {
      slot.state.reset();
      --states_;
    }
    set_next_run(slot, slot.entry.next_run);
    return;
  }
  uint32_t at;
  if (free_slots_.empty()) {
    at = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    at = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& slot = slots_[at];
  slot.entry = std::move(entry);
  slot.source = source;
  slot.live = true;
  slot_of_.emplace(c.item_id, at);
  // A run of the item's earlier entry still in progress becomes this one's.
  if (auto orphan = orphan_runs_.find(c.item_id); orphan != orphan_runs_.end()) {
    slot.running_since = orphan->second;
    orphan_runs_.erase(orphan);
  } else {
    due_push(at);
  }
}

void Scheduler::on(command::UpdateItemSource c) {
  const uint32_t at = find_slot(c.item_id);
  if (at == kNone) return;
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  const uint32_t source = acquire_source(hash, c.source_type, std::move(c.source_args));
  Slot& slot = slots_[at];
  const uint64_t old_hash = slot.entry.source_hash;
  const uint32_t old_source = slot.source;
  slot.entry.source_hash = hash;
  slot.source = source;
  release_source(old_source);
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
  if (slot.running_since) orphan_runs_.insert_or_assign(c.item_id, *slot.running_since);
  release_source(slot.source);
  if (slot.state) --states_;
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
  if (c.interval >= entry.interval) return;
  log::info(kTarget, "Updating item {} interval to {}", c.item_id.debug(), c.interval);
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
    if (slot.live) std::erase(slot.entry.config_tree, c.group_id);
  }
}

void Scheduler::on(command::GetLastRunAt c) {
  std::optional<DateTime> answer;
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
  if (auto it = running_per_address_.find(address_hash(c.address)); it != running_per_address_.end()) {
    count = it->second;
  }
  (void)std::move(c.reply).send(count);
}

SchedulerStats Scheduler::stats() const {
  SchedulerStats s;
  const ScheduleEntry* longest = nullptr;
  for (const auto& slot : slots_) {
    if (!slot.live) continue;
    const ScheduleEntry& entry = slot.entry;
    // An absent duration counts below every present one; of equals the last wins.
    if (!longest || entry.last_duration_ms.value_or(0) > longest->last_duration_ms.value_or(0) ||
        (entry.last_duration_ms.value_or(0) == longest->last_duration_ms.value_or(0) &&
         (entry.last_duration_ms.has_value() || !longest->last_duration_ms.has_value()))) {
      longest = &entry;
    }
  }
  if (longest) {
    s.longest_item = longest->item_id;
    s.longest_duration_ms = longest->last_duration_ms.value_or(0);
  }
  s.running = running_;
  s.max_executions = max_executions_;
  s.scheduled = slot_of_.size();
  s.completed_runs = completed_runs_;
  s.sources = made_sources_;
  s.states = states_;
  s.queued_events = events_tx_.len();
  const auto vs = vars_.stats();
  s.variable_names = vs.names;
  s.config_groups = vs.groups;
  s.variables = vs.variables;
  return s;
}

void Scheduler::on(command::GetStats c) {
  (void)std::move(c.reply).send(stats());
}

std::string Scheduler::schedule_image() const {
  std::string image;
  auto put_u64 = [&image](uint64_t v) {
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_u64(slot_of_.size());
  for (const auto& slot : slots_) {
    if (!slot.live) continue;
    const ItemId& id = slot.entry.item_id;
    const uint32_t index = id.index();
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((index >> (8 * i)) & 0xFF));
    if (id.has_id()) put_u64(static_cast<uint64_t>(id.id));
    const std::string text = slot.entry.next_run.to_rfc3339();
    put_u64(text.size());
    image += text;
  }
  return image;
}

void Scheduler::on(command::DumpSchedule c) {
  if (slot_of_.empty()) {
    (void)std::move(c.reply).send({});
    return;
  }
  const std::string image = schedule_image();
  auto os_error = [](int err) {
    const auto ec = std::error_code(err, std::system_category());
    return IoError{ec, fmt::format("{} (os error {})", ec.message(), err)};
  };
  std::FILE* file = std::fopen(c.path.c_str(), "wb");
  if (!file) {
    (void)std::move(c.reply).send(std::unexpected(os_error(errno)));
    return;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    (void)std::move(c.reply).send(std::unexpected(os_error(written ? errno : write_errno)));
    return;
  }
  (void)std::move(c.reply).send({});
}

void Scheduler::on(command::RunItem c) {
  run_item(c.item_id, std::move(c.emitter));
}

void Scheduler::on(command::TestSource c) {
  run_test_source(std::move(c.source), c.config_tree, std::move(c.settings), std::move(c.emitter));
}

// --- Runs -------------------------------------------------------------------------

MessageEmitter Scheduler::run_emitter(uint32_t at) {
  RunSharePtr share;
  if (spare_shares_.empty()) {
    share = std::make_unique<RunShare>(msg_tx_);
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
  settings = settings.with("system.enable_trace", Value::from_bool(true));
  const VarScope scope(vars_, config_tree, &settings);
  if (auto ran = std::move(source).run(scope, emitter); !ran) {
    const std::string text = ran.error().display();
    log::error(kTarget, "Error running test source: {}", mask_secret_values(text, scope));
    emitter.error(text);
  }
}

// --- Handle ---------------------------------------------------------------------

void SchedulerHandle::send(SchedulerCommand command) const {
  if (auto sent = tx_.send(std::move(command)); !sent) {
    log::error(kTarget, "Error sending command: {}", sent.error().display());
  }
}

void SchedulerHandle::schedule_item(ItemId item_id, SourceType source_type, Object source_args,
                                    ConfigTree config_tree, uint32_t interval) const {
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
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter emitter(ItemId::none(), std::nullopt, std::move(tx));
  if (!kinds_) co_return std::unexpected(SourceCreateError{FieldError::not_implemented()});
  auto source = kinds_->create(source_type, std::move(source_args));
  if (!source) co_return std::unexpected(SourceCreateError{std::move(source.error())});
  send(command::TestSource{std::move(*source), std::move(config_tree), std::move(settings),
                           std::move(emitter)});
  std::vector<Event> events;
  while (auto message = co_await rx.recv()) {
    if (std::holds_alternative<ItemDoneMessage>(message->data())) break;
    if (auto event = std::move(*message).into_event()) events.push_back(std::move(*event));
  }
  co_return events;
}

}  // namespace va
