// The vocabulary of monitoring traffic: `ItemId`, the identity of an item and
// the origin of every event, and `Event`, the eleven kinds of event the agent
// sends to its server, as plain records. The variant order of both is the index
// written on the wire, so it must never change; fields are declared in the
// order the wire encoding writes them.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/value/datetime.hpp"
#include "core/src/value/value.hpp"

namespace va {

class Expr;

// The identity of an item. `None` (the origin of a test run) carries no id;
// the other three carry a signed 64-bit id.
struct ItemId {
  enum class Kind : uint8_t { None = 0, Item = 1, ItemDiscoveryRule = 2, NetworkDiscoveryRule = 3 };

  Kind kind = Kind::None;
  int64_t id = 0;  // always 0 for None

  static constexpr ItemId none() { return {}; }
  static constexpr ItemId item(int64_t id) { return {Kind::Item, id}; }
  static constexpr ItemId item_discovery_rule(int64_t id) { return {Kind::ItemDiscoveryRule, id}; }
  static constexpr ItemId network_discovery_rule(int64_t id) { return {Kind::NetworkDiscoveryRule, id}; }

  constexpr uint32_t index() const { return static_cast<uint32_t>(kind); }
  constexpr bool has_id() const { return kind != Kind::None; }

  friend constexpr bool operator==(const ItemId&, const ItemId&) = default;

  // Item(42), ItemDiscoveryRule(7), NetworkDiscoveryRule(-3), None.
  std::string debug() const {
    switch (kind) {
      case Kind::None: return "None";
      case Kind::Item: return "Item(" + std::to_string(id) + ")";
      case Kind::ItemDiscoveryRule: return "ItemDiscoveryRule(" + std::to_string(id) + ")";
      case Kind::NetworkDiscoveryRule: return "NetworkDiscoveryRule(" + std::to_string(id) + ")";
    }
    return "None";
  }
};

// Extra data of a value or an error; every producer in the agent leaves it empty.
using EventMetadata = std::unordered_map<std::string, Value>;

struct ValueEvent {
  ItemId origin_id;
  std::optional<Text> identifier;
  DateTime timestamp;
  Value value;
  std::optional<EventMetadata> metadata;
};

struct ItemDiscoveryEvent {
  ItemId origin_id;  // an ItemDiscoveryRule
  Value items;
};

struct NetworkDiscoveryEvent {
  ItemId origin_id;
  asio::ip::address ip_addr;
  Value value;
};

// A calculated item's parsed expression; the server evaluates it. The tree is
// immutable and shared, so copying an event never copies the tree.
struct ExprEvent {
  ItemId origin_id;
  std::optional<Text> identifier;
  DateTime timestamp;
  std::shared_ptr<const Expr> expr;
};

struct LogEvent {
  ItemId origin_id;
  std::optional<Text> identifier;
  DateTime timestamp;
  std::string message;
};

struct ErrorEvent {
  ItemId origin_id;
  std::optional<Text> identifier;
  DateTime timestamp;
  Text message;
  std::optional<EventMetadata> metadata;
};

// `Skip` and `RepeatPreviousValue` carry only the item concerned.
struct SkipEvent {
  ItemId origin_id;
};

struct RepeatPreviousValueEvent {
  ItemId origin_id;
};

struct SetSourceArgsEvent {
  ItemId origin_id;
  std::vector<std::string> key_path;  // outermost key first
  Value value;
};

struct TriggeredOrErrorEvent {
  ItemId origin_id;
  bool triggered = false;
  bool error = false;
};

// Has no origin item.
struct ExternalEvent {
  std::string id;
  std::string type;
  int64_t group_id = 0;
  std::optional<std::vector<int64_t>> config_tree;
  DateTime timestamp;
  Object payload;
};

// Memory an event holds on behalf of whoever made it, counted against that
// producer's budget while the event waits to be sent (a script job's
// arguments to `update_source_args`, its printed lines, its value). The
// producer gives the holder, whose destructor gives the count back; this
// module only keeps it with the event. Copies of an event share one charge,
// and the last copy to go gives it back: once the event is written to the
// server's link or to the event cache, or dropped on any path. Thread-safe:
// the event is made on one thread and sent or dropped on another.
class EventCharge {
 public:
  struct Holder {
    virtual ~Holder() = default;
    // What the holder counts for the event, all of it.
    virtual std::size_t bytes() const { return 0; }
  };

  EventCharge() = default;
  explicit EventCharge(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}

  bool empty() const { return holder_ == nullptr; }
  std::size_t bytes() const { return holder_ ? holder_->bytes() : 0; }

 private:
  std::shared_ptr<Holder> holder_;
};

// One event. The variant index is the event's wire index.
class Event {
 public:
  enum class Kind : uint8_t {
    Value = 0,
    ItemDiscovery = 1,
    NetworkDiscovery = 2,
    Expr = 3,
    Log = 4,
    Error = 5,
    Skip = 6,
    RepeatPreviousValue = 7,
    SetSourceArgs = 8,
    TriggeredOrError = 9,
    ExternalEvent = 10,
  };

  using Data = std::variant<ValueEvent, ItemDiscoveryEvent, NetworkDiscoveryEvent, ExprEvent, LogEvent,
                            ErrorEvent, SkipEvent, RepeatPreviousValueEvent, SetSourceArgsEvent,
                            TriggeredOrErrorEvent, ExternalEvent>;

  Event(ValueEvent e) : data_(std::move(e)) {}                // NOLINT: implicit on purpose
  Event(ItemDiscoveryEvent e) : data_(std::move(e)) {}        // NOLINT
  Event(NetworkDiscoveryEvent e) : data_(std::move(e)) {}     // NOLINT
  Event(ExprEvent e) : data_(std::move(e)) {}                 // NOLINT
  Event(LogEvent e) : data_(std::move(e)) {}                  // NOLINT
  Event(ErrorEvent e) : data_(std::move(e)) {}                // NOLINT
  Event(SkipEvent e) : data_(std::move(e)) {}                 // NOLINT
  Event(RepeatPreviousValueEvent e) : data_(std::move(e)) {}  // NOLINT
  Event(SetSourceArgsEvent e) : data_(std::move(e)) {}        // NOLINT
  Event(TriggeredOrErrorEvent e) : data_(std::move(e)) {}     // NOLINT
  Event(ExternalEvent e) : data_(std::move(e)) {}             // NOLINT

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  uint32_t index() const { return static_cast<uint32_t>(data_.index()); }
  const Data& data() const { return data_; }
  Data& data() { return data_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }

  // What the event holds against its producer's budget (empty for most).
  const EventCharge& charge() const { return charge_; }
  void set_charge(EventCharge charge) { charge_ = std::move(charge); }

  // What the event holds of the room for events waiting to be sent (see
  // EventBudget); empty until it is admitted there.
  const EventCharge& queued() const { return queued_; }
  void set_queued(EventCharge hold) { queued_ = std::move(hold); }

  // The item an event is about; nullopt for ExternalEvent, which has none.
  std::optional<ItemId> origin_id() const {
    return std::visit(
        [](const auto& e) -> std::optional<ItemId> {
          if constexpr (requires { e.origin_id; }) {
            return e.origin_id;
          } else {
            return std::nullopt;
          }
        },
        data_);
  }

 private:
  Data data_;
  EventCharge charge_;
  EventCharge queued_;
};

// The variant name of an event kind, e.g. "RepeatPreviousValue".
constexpr std::string_view event_kind_name(Event::Kind kind) {
  constexpr std::string_view names[] = {
      "Value",        "ItemDiscovery", "NetworkDiscovery",    "Expr",          "Log",
      "Error",        "Skip",          "RepeatPreviousValue", "SetSourceArgs", "TriggeredOrError",
      "ExternalEvent"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace va

template <>
struct std::hash<va::ItemId> {
  std::size_t operator()(const va::ItemId& id) const noexcept {
    uint64_t x = static_cast<uint64_t>(id.id) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x ^ (static_cast<uint64_t>(id.kind) << 61) ^ (x >> 29));
  }
};
