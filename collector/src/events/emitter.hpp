// What a run sends to the scheduler (`SchedulerMessage`) and the handle it
// sends it through (`MessageEmitter`). The scheduler creates one emitter per
// run; the run hands copies to its tasks and scripts. All copies share one
// counter of live copies, and the copy whose release takes it to zero sends
// `ItemDone`: that is how the scheduler learns that the run has ended. Since a
// copy emits only while alive, every message of every copy reaches the
// channel before the run's `ItemDone`.
//
// The copies of one run share one `RunShare` (the counter and the channel's
// sender), so copying an emitter costs one atomic increment. The scheduler
// makes its runs' shares itself and gets each back inside the run's `ItemDone`
// to use again, so that starting a run allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "collector/src/events/event.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/value/value.hpp"

namespace va {

struct SetStateMessage {
  ItemId item_id;
  Value state;
};

// The scheduler's bookkeeping position of an item; none for runs it did not
// start from its schedule.
inline constexpr uint32_t kNoSlot = UINT32_MAX;

class SchedulerMessage;
using MessageSender = async::Sender<SchedulerMessage>;
using MessageReceiver = async::Receiver<SchedulerMessage>;

// The events put on a scheduler's message channel and not yet forwarded (or
// dropped) by it, readable from any thread: a stop cut short counts them
// among the events it loses. Counted before the send and let go after the
// forward, so that an event is never between two counts.
using UnforwardedEvents = std::shared_ptr<std::atomic<std::size_t>>;

// What every copy of one run's emitter shares.
struct RunShare {
  explicit RunShare(MessageSender sender, UnforwardedEvents unforwarded = nullptr)
      : tx(std::move(sender)), unforwarded(std::move(unforwarded)) {}

  std::atomic<std::size_t> copies{1};
  MessageSender tx;
  // The scheduler's count of its unforwarded events (its own shares only).
  UnforwardedEvents unforwarded;
  uint32_t slot = kNoSlot;
  // Handed back in the run's ItemDone instead of being freed (the scheduler's
  // own shares, whose channel the scheduler reads).
  bool returns = false;
};
using RunSharePtr = std::unique_ptr<RunShare>;

struct ItemDoneMessage {
  ItemId item_id;
  std::optional<uint64_t> address_hash;
  uint32_t slot = kNoSlot;
  // The ended run's share, for shares that return (else null).
  RunSharePtr share = nullptr;
};

class SchedulerMessage {
 public:
  using Data = std::variant<Event, SetStateMessage, ItemDoneMessage>;

  SchedulerMessage(Event e) : data_(std::move(e)) {}            // NOLINT: implicit on purpose
  SchedulerMessage(SetStateMessage m) : data_(std::move(m)) {}  // NOLINT
  SchedulerMessage(ItemDoneMessage m) : data_(std::move(m)) {}  // NOLINT

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  // The event of an Event message; nothing for SetState and ItemDone.
  std::optional<Event> into_event() &&;

  // Set by an emitter that counted the event in its scheduler's unforwarded
  // events: the scheduler lets go of exactly those it was counted in.
  void mark_counted() { counted_ = true; }
  bool counted() const { return counted_; }

 private:
  Data data_;
  bool counted_ = false;
};

class MessageEmitter {
 public:
  MessageEmitter(ItemId item_id, std::optional<uint64_t> address_hash, MessageSender tx);
  // Over a share the caller prepared (copies = 1); the scheduler's way.
  MessageEmitter(ItemId item_id, std::optional<uint64_t> address_hash, RunSharePtr share);

  // A copy counts as one more live copy of the same run.
  MessageEmitter(const MessageEmitter& other);
  MessageEmitter& operator=(const MessageEmitter& other);
  // A moved-from emitter is empty: it neither counts nor sends.
  MessageEmitter(MessageEmitter&& other) noexcept;
  MessageEmitter& operator=(MessageEmitter&& other) noexcept;
  ~MessageEmitter() { release(); }

  ItemId item_id() const { return item_id_; }
  std::optional<uint64_t> address_hash() const { return address_hash_; }
  // False once released or moved from.
  bool is_live() const { return share_ != nullptr; }

  // Puts the message on the channel; never waits and never fails: when the
  // receiver is gone it writes WARN "Error emitting msg: ..." and drops it.
  void emit(SchedulerMessage message) const;

  // An Error event with this text (the empty text allowed).
  void error(std::string_view message) const;

  // The result rule of a run that ends with one result: a value becomes an
  // ItemDiscovery event for an item-discovery rule, else a Value event with
  // the current time; a failure becomes an Error event with its text. The
  // value's event carries `charge` (see EventCharge).
  void emit_value(Value value, EventCharge charge = {}) const;
  void emit_result(std::expected<Value, std::string> result) const;

  // Ends this copy now; the last copy of a run sends ItemDone. Idempotent.
  void release();

 private:
  ItemId item_id_;
  std::optional<uint64_t> address_hash_;
  RunShare* share_ = nullptr;  // owned jointly by the live copies
};

}  // namespace va
