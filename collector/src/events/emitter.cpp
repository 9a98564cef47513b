#include "collector/src/events/emitter.hpp"

#include <utility>

#include "core/src/log/log.hpp"

namespace va {

std::optional<Event> SchedulerMessage::into_event() && {
  if (auto* e = std::get_if<Event>(&data_)) return std::move(*e);
  return std::nullopt;
}

MessageEmitter::MessageEmitter(ItemId item_id, std::optional<uint64_t> address_hash, MessageSender tx)
    : MessageEmitter(item_id, address_hash, std::make_unique<RunShare>(std::move(tx))) {}

MessageEmitter::MessageEmitter(ItemId item_id, std::optional<uint64_t> address_hash, RunSharePtr share)
    : item_id_(item_id), address_hash_(address_hash), share_(share.release()) {}

MessageEmitter::MessageEmitter(const MessageEmitter& other)
    : item_id_(other.item_id_), address_hash_(other.address_hash_), share_(other.share_) {
  if (share_) share_->copies.fetch_add(1, std::memory_order_relaxed);
}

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
      share_(std::exchange(other.share_, nullptr)) {}

MessageEmitter& MessageEmitter::operator=(MessageEmitter&& other) noexcept {
  if (this != &other) {
    release();
    item_id_ = other.item_id_;
    address_hash_ = other.address_hash_;
    share_ = std::exchange(other.share_, nullptr);
  }
  return *this;
}

void MessageEmitter::emit(SchedulerMessage message) const {
  if (!share_) return;
  const bool counted = share_->unforwarded && std::holds_alternative<Event>(message.data());
  if (counted) {
    message.mark_counted();
    share_->unforwarded->fetch_add(1);
  }
  if (auto sent = share_->tx.send(std::move(message)); !sent) {
    if (counted) share_->unforwarded->fetch_sub(1);
    va::log::warn("emitter", "Error emitting msg: {}", sent.error().display());
  }
}

void MessageEmitter::error(std::string_view message) const {
  emit(Event(ErrorEvent{item_id_, std::nullopt, DateTime::now(), Text(message), std::nullopt}));
}

void MessageEmitter::emit_value(Value value, EventCharge charge) const {
  Event event =
      item_id_.kind == ItemId::Kind::ItemDiscoveryRule
          ? Event(ItemDiscoveryEvent{item_id_, std::move(value)})
          : Event(ValueEvent{item_id_, std::nullopt, DateTime::now(), std::move(value), std::nullopt});
  event.set_charge(std::move(charge));
  emit(std::move(event));
}

void MessageEmitter::emit_result(std::expected<Value, std::string> result) const {
  if (result) {
    emit_value(std::move(*result));
  } else {
    error(result.error());
  }
}

void MessageEmitter::release() {
  if (!share_) return;
  RunSharePtr share(std::exchange(share_, nullptr));
  // acq_rel: the last copy sees every other copy's emits as done before it
  // sends ItemDone.
  if (share->copies.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    (void)share.release();  // other copies still hold it
    return;
  }
  ItemDoneMessage done{item_id_, address_hash_, share->slot, nullptr};
  if (!share->returns) {
    // The share (and its sender) goes once the message is queued.
    if (auto sent = share->tx.send(std::move(done)); !sent) {
      va::log::warn("emitter", "Error emitting msg: {}", sent.error().display());
    }
    return;
  }
  // The share rides back in the message. Its sender is used for the send
  // itself; the reader cannot take the message before the send lets go of
  // the channel's lock, and the reader keeps the channel alive.
  MessageSender& tx = share->tx;
  done.share = std::move(share);
  if (auto sent = tx.send(std::move(done)); !sent) {
    va::log::warn("emitter", "Error emitting msg: {}", sent.error().display());
  }
}

}  // namespace va
