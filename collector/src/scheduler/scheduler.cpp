#include "collector/src/scheduler/scheduler.hpp"
#include "collector/src/scheduler/event_debug.hpp"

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

// The entry of an item an interval command names; an unknown item is logged.
ScheduleEntry* known_entry(std::unordered_map<ItemId, ScheduleEntry>& schedule, const ItemId& id) {
  auto it = schedule.find(id);
  if (it == schedule.end()) {
    log::error(kTarget, "Item {} not found", id.debug());
    return nullptr;
  }
  return &it->second;
}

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
        if (auto it = schedule_.find(*origin); it != schedule_.end())
          text = mask_secret_values(text, VarScope(vars_, it->second.config_tree));
      }
      log::trace(kTarget, "Got event: {}", text);
    }
    (void)events_tx_.send(std::move(*event));  // a gone session drops it silently
  } else if (auto* state = std::get_if<SetStateMessage>(&message.data())) {
    // Kept only for scheduled items: an unscheduled item would never use it.
    if (schedule_.contains(state->item_id)) states_.insert_or_assign(state->item_id, std::move(state->state));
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

void Scheduler::acquire_source(uint64_t hash, SourceType type, Object args) {
  ++source_users_[hash];
  if (sources_.contains(hash)) return;
  auto source = kinds_->create(type, std::move(args));
  if (!source) {
    log::error(kTarget, "{}", source.error().display());
    return;
  }
  sources_.emplace(hash, std::move(*source));
}

void Scheduler::release_source(uint64_t hash) {
  auto it = source_users_.find(hash);
  if (it == source_users_.end()) return;
  if (--it->second == 0) {
    source_users_.erase(it);
    sources_.erase(hash);
  }
}

void Scheduler::set_next_run(ScheduleEntry& entry, DateTime next_run) {
  by_next_run_.erase(DueKey{entry.next_run, entry.item_id});
  entry.next_run = next_run;
  by_next_run_.insert(DueKey{entry.next_run, entry.item_id});
}

void Scheduler::rebase(ScheduleEntry& entry) {
  set_next_run(entry, add_seconds(entry.last_run ? *entry.last_run : now(), entry.interval));
}

std::optional<Source> Scheduler::prepare_source(const ScheduleEntry& entry) const {
  auto it = sources_.find(entry.source_hash);
  if (it == sources_.end()) return std::nullopt;
  const VarScope scope(vars_, entry.config_tree);
  Source rendered = it->second.render(scope);
  if (auto state = states_.find(entry.item_id); state != states_.end()) rendered.set_state(state->second);
  return rendered;
}

// --- Commands -------------------------------------------------------------------

void Scheduler::on(command::ScheduleItem c) {
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  const auto address = item_address_hash(c.config_tree);
  acquire_source(hash, c.source_type, std::move(c.source_args));

  ScheduleEntry entry;
  entry.address_hash = address;
  entry.item_id = c.item_id;
  entry.config_tree = std::move(c.config_tree);
  entry.source_hash = hash;
  entry.next_run = add_seconds(c.first_run ? *c.first_run : now(), c.delay_secs);
  entry.interval = force_interval_ ? *force_interval_ : c.interval;

  auto it = schedule_.find(c.item_id);
  if (it != schedule_.end()) {
    const uint64_t old_hash = it->second.source_hash;
    by_next_run_.erase(DueKey{it->second.next_run, c.item_id});
    it->second = std::move(entry);
    release_source(old_hash);
    if (old_hash != hash) states_.erase(c.item_id);
  } else {
    it = schedule_.emplace(c.item_id, std::move(entry)).first;
  }
  by_next_run_.insert(DueKey{it->second.next_run, c.item_id});
}

void Scheduler::on(command::UpdateItemSource c) {
  auto it = schedule_.find(c.item_id);
  if (it == schedule_.end()) return;
  const uint64_t hash = source_hash(c.source_type, c.source_args);
  acquire_source(hash, c.source_type, std::move(c.source_args));
  const uint64_t old_hash = it->second.source_hash;
  it->second.source_hash = hash;
  release_source(old_hash);
  if (old_hash != hash) {
    states_.erase(c.item_id);
    it->second.missing_source_reported = false;
  }
}

void Scheduler::on(command::UnscheduleItem c) {
  auto it = schedule_.find(c.item_id);
  if (it == schedule_.end()) return;
  const uint64_t hash = it->second.source_hash;
  by_next_run_.erase(DueKey{it->second.next_run, c.item_id});
  schedule_.erase(it);
  release_source(hash);
  states_.erase(c.item_id);
}

void Scheduler::on(command::SetItemConfigTree c) {
  if (auto it = schedule_.find(c.item_id); it != schedule_.end())
    it->second.config_tree = std::move(c.config_tree);
}

void Scheduler::on(command::SetItemInterval c) {
  ScheduleEntry* found = known_entry(schedule_, c.item_id);
  if (found == nullptr) return;
  auto& entry = *found;
  if (entry.original_interval) {
    entry.original_interval = c.interval;
    return;
  }
  entry.interval = c.interval;
  rebase(entry);
}

void Scheduler::on(command::ReduceItemInterval c) {
  ScheduleEntry* found = known_entry(schedule_, c.item_id);
  if (found == nullptr) return;
  auto& entry = *found;
  if (c.interval >= entry.interval) return;
  log::info(kTarget, "Updating item {} interval to {}", c.item_id.debug(), c.interval);
  if (!entry.original_interval) entry.original_interval = entry.interval;
  entry.interval = c.interval;
  rebase(entry);
}

void Scheduler::on(command::ResetItemInterval c) {
  ScheduleEntry* found = known_entry(schedule_, c.item_id);
  if (found == nullptr) return;
  auto& entry = *found;
  if (!entry.original_interval) return;
  log::info(kTarget, "Resetting item {} interval to {}", c.item_id.debug(), *entry.original_interval);
  entry.interval = *entry.original_interval;
  entry.original_interval.reset();
  rebase(entry);
}

void Scheduler::on(command::AddConfig c) {
  vars_.add_group(c.group_id, c.config);
}

void Scheduler::on(command::RemoveConfig c) {
  vars_.remove_group(c.group_id);
  for (auto& [id, entry] : schedule_) std::erase(entry.config_tree, c.group_id);
}

void Scheduler::on(command::GetLastRunAt c) {
  std::optional<DateTime> answer;
  if (auto it = schedule_.find(c.item_id); it != schedule_.end()) answer = it->second.last_run;
  (void)std::move(c.reply).send(answer);
}

void Scheduler::on(command::GetNextRunAt c) {
  std::optional<DateTime> answer;
  if (auto it = schedule_.find(c.item_id); it != schedule_.end()) answer = it->second.next_run;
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
  for (const auto& [id, entry] : schedule_) {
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
  s.running = running_.size();
  s.max_executions = max_executions_;
  s.scheduled = schedule_.size();
  s.completed_runs = completed_runs_;
  s.sources = sources_.size();
  s.states = states_.size();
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

std::string schedule_image(const std::unordered_map<ItemId, ScheduleEntry>& schedule) {
  std::string image;
  auto put_u64 = [&image](uint64_t v) {
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_u64(schedule.size());
  for (const auto& [id, entry] : schedule) {
    const uint32_t index = id.index();
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((index >> (8 * i)) & 0xFF));
    if (id.has_id()) put_u64(static_cast<uint64_t>(id.id));
    const std::string text = entry.next_run.to_rfc3339();
    put_u64(text.size());
    image += text;
  }
  return image;
}

void Scheduler::on(command::DumpSchedule c) {
  if (schedule_.empty()) {
    (void)std::move(c.reply).send({});
    return;
  }
  const std::string image = schedule_image(schedule_);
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

void Scheduler::run_due_items() {
  if (running_.size() >= max_executions_) {
    log::debug(kTarget, "Maximum number of items ({}) already running, waiting for next iteration",
               max_executions_);
    return;
  }
  // Due entries in next-run order, earliest first (ties in id order; the
  // order among equal next runs carries no meaning). Items already running
  // are passed over; items held back stay due for the next tick.
  const DateTime tick_time = now();
  started_.clear();
  for (auto key = by_next_run_.begin(); key != by_next_run_.end() && key->next_run <= tick_time; ++key) {
    if (running_.contains(key->item_id)) continue;
    ScheduleEntry* entry = &schedule_.find(key->item_id)->second;
    auto source = prepare_source(*entry);
    if (!source) {
      // Once per entry and source: the item stays due and would repeat this
      // at every tick otherwise.
      if (!entry->missing_source_reported) {
        log::error(kTarget, "Item {} has no source", entry->item_id.debug());
        entry->missing_source_reported = true;
      }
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
          continue;
        }
      }
      if (count == running_per_address_.end()) {
        running_per_address_.emplace(hash, 1);
      } else {
        ++count->second;
      }
    }
    started_.push_back(entry->item_id);
    if (log::enabled(log::Level::Trace, kTarget)) {
      log::trace(kTarget, "Running item {} [{}]", entry->item_id.debug(), tree_debug(entry->config_tree));
    }
    MessageEmitter emitter(entry->item_id, entry->address_hash, msg_tx_);
    if (auto ran = std::move(*source).run(scope, emitter); !ran) {
      const std::string text = ran.error().display();
      log::error(kTarget, "Error running source {}: {}", entry->item_id.debug(),
                 mask_secret_values(text, scope));
      emitter.error(text);
    }
    if (started_.size() + running_.size() >= max_executions_) {
      log::debug(kTarget, "Maximum number of items ({}) already running, waiting for next iteration",
                 max_executions_);
      break;  // the emitter is released on leaving the scope
    }
  }
  // Filled only now, before the loop reads its next message, so an ItemDone
  // always finds the entry of a run started here.
  const DateTime started_at = now();
  for (const ItemId& id : started_) running_.insert_or_assign(id, started_at);
}

void Scheduler::book_item_done(const ItemDoneMessage& done) {
  if (log::enabled(log::Level::Trace, kTarget)) log::trace(kTarget, "Item Done: {}", done.item_id.debug());
  std::optional<DateTime> started;
  if (auto it = running_.find(done.item_id); it != running_.end()) {
    started = it->second;
    running_.erase(it);
  }
  if (auto it = schedule_.find(done.item_id); it != schedule_.end()) {
    // One reading of the clock: the run's end, its duration and the next run
    // all measure from the same instant.
    const DateTime ended = now();
    auto& entry = it->second;
    entry.last_run = ended;
    set_next_run(entry, add_seconds(ended, entry.interval));
    if (started) entry.last_duration_ms = duration_ms(*started, ended);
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
  auto it = schedule_.find(item_id);
  if (it == schedule_.end()) {
    log::warn(kTarget, "run_item: item not found ({})", item_id.debug());
    return;
  }
  auto source = prepare_source(it->second);
  if (!source) return;
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, "Manually running item {} [{}]", item_id.debug(), tree_debug(it->second.config_tree));
  }
  const VarScope scope(vars_, it->second.config_tree);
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
