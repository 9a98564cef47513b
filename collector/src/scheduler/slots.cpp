// The slot pools: entries by item and shared sources by hash, and the source a run gets.
#include "collector/src/scheduler/scheduler.hpp"

#include "collector/src/scheduler/internal.hpp"
#include "core/src/log/log.hpp"

namespace va {

using namespace scheduler_detail;

// --- Sources and entries ------------------------------------------------------

std::optional<uint64_t> Scheduler::item_address_hash(const ConfigTree& config_tree) const {
  // Variables are resolved in the item's own config tree; without a "net.address" value the item
  // gets no address hash.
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
  // A known hash reuses its slot even if its source failed to build; a new hash takes a pooled
  // slot and is registered before the user count rises.
  if (auto it = source_of_.find(hash); it != source_of_.end()) {
    at = it->second;
  } else {
    at = take_from_pool(sources_, free_sources_);
    sources_[at].hash = hash;
    source_of_.emplace(hash, at);
  }
  SourceSlot& slot = sources_[at];
  ++slot.users;
  // A slot whose creation failed keeps no source, so each later user retries create with its own
  // arguments; a failure is only logged, and the slot is still returned with the user counted.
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
  // kNone marks an entry that holds no source, so releasing it does nothing.
  if (at == kNone) return;
  SourceSlot& slot = sources_[at];
  if (--slot.users > 0) return;
  // made_sources_ counts only sources that were built; once the last user goes, the slot is reset,
  // unregistered and pooled.
  if (slot.source) --made_sources_;
  source_of_.erase(slot.hash);
  slot = SourceSlot{};
  free_sources_.push_back(at);
}

std::optional<Source> Scheduler::prepare_source(const Slot& slot) const {
  // With no record templates and no state, the shared source is returned as is; otherwise a
  // per-item copy is rendered with the item's variables and given its state.
  if (slot.source == kNone || !sources_[slot.source].source) return std::nullopt;
  const Source& source = *sources_[slot.source].source;
  if (!source.record().has_templates() && !slot.state) return source;
  const VarScope scope(vars_, slot.entry.config_tree);
  Source rendered = source.render(scope);
  if (slot.state) rendered.set_state(*slot.state);
  return rendered;
}

}  // namespace va
