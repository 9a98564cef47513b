/*
 * Carries a run's messages to the scheduler and reports the run's end once. Copies share an atomic
 * count of live copies: copying adds one, moving hands the count over, and release subtracts one,
 * so only the copy that takes the count to zero sends ItemDoneMessage. A moved-from or released
 * emitter has no sender, and emit then does nothing.
 */
#include "collector/src/scheduler/emitter.hpp"

#include <utility>

#include "core/src/log/log.hpp"

namespace va {

std::optional<Event> SchedulerMessage::into_event() && {
  if (auto* e = std::get_if<Event>(&data_)) return std::move(*e);
  return std::nullopt;
}

MessageEmitter::MessageEmitter(ItemId item_id, std::optional<uint64_t> address_hash, MessageSender tx)
    : item_id_(item_id),
      address_hash_(address_hash),
      active_(std::make_shared<std::atomic<std::size_t>>(1)),
      tx_(std::move(tx)) {}

MessageEmitter::MessageEmitter(const MessageEmitter& other)
    : item_id_(other.item_id_), address_hash_(other.address_hash_), active_(other.active_), tx_(other.tx_) {
  if (active_) active_->fetch_add(1, std::memory_order_relaxed);
}

// Copy, then move-assign, so the old share is let go along the move path; self-assignment changes
// nothing.
MessageEmitter& MessageEmitter::operator=(const MessageEmitter& other) {
  if (this != &other) {
    MessageEmitter copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MessageEmitter::MessageEmitter(MessageEmitter&& other) noexcept
    : item_id_(other.item_id_),
      address_hash_(other.address_hash_),
      active_(std::move(other.active_)),
      tx_(std::move(other.tx_)) {
  other.tx_.reset();
}

MessageEmitter& MessageEmitter::operator=(MessageEmitter&& other) noexcept {
  if (this != &other) {
    // The old share goes first, so when it was the last copy, ItemDone names the old item before
    // the fields change.
    release();
    item_id_ = other.item_id_;
    address_hash_ = other.address_hash_;
    active_ = std::move(other.active_);
    tx_ = std::move(other.tx_);
    other.tx_.reset();
  }
  return *this;
}

void MessageEmitter::emit(SchedulerMessage message) const {
  if (!tx_) return;
  if (auto sent = tx_->send(std::move(message)); !sent) {
    va::log::warn("emitter", "Error emitting msg: {}", sent.error().display());
  }
}

void MessageEmitter::error(std::string_view message) const {
  emit(Event(ErrorEvent{item_id_, std::nullopt, DateTime::now(), Text(message), std::nullopt}));
}

void MessageEmitter::emit_value(Value value) const {
  if (item_id_.kind == ItemId::Kind::ItemDiscoveryRule) {
    emit(Event(ItemDiscoveryEvent{item_id_, std::move(value)}));
  } else {
    emit(Event(ValueEvent{item_id_, std::nullopt, DateTime::now(), std::move(value), std::nullopt}));
  }
}

void MessageEmitter::emit_result(std::expected<Value, std::string> result) const {
  if (result) {
    emit_value(std::move(*result));
  } else {
    error(result.error());
  }
}

void MessageEmitter::release() {
  if (!active_) return;
  // Taking active_ out first makes a second release do nothing. Example: two copies hold the count
  // at 2; the first release sees fetch_sub return 2 and sends nothing, and the second sees 1 and
  // sends ItemDone.
  auto active = std::move(active_);
  active_.reset();
  // acq_rel: the last copy sees every other copy's emits as done before it
  // sends ItemDone.
  if (active->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    emit(ItemDoneMessage{item_id_, address_hash_});
  }
  tx_.reset();
}

}  // namespace va
