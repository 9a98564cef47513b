/*
 * Writes the debug text of an event into a DebugWriter. EventPrinter visits the event's variant
 * and picks the event_body overload for its record type. Each overload builds its record from the
 * shared open, field and close helpers, so records start with their origin and end with " }".
 * write_event_debug prints in the writer's own mode; event_debug makes a writer over a fresh
 * string in the given mode and returns that string.
 */
#include "collector/src/events/event_debug.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/expr/expr.hpp"

namespace va {
namespace {

class EventPrinter {
 public:
  explicit EventPrinter(DebugWriter& w) : w_(w) {}

  // The outer form is Kind(body), e.g. Skip(Item(3)) or Value(ValueEvent { ... }). The kind name
  // comes from event_kind_name and the body from the overload that std::visit selects.
  void event(const Event& e) {
    w_.raw(event_kind_name(e.kind()));
    w_.raw("(");
    std::visit([&](const auto& body) { event_body(body); }, e.data());
    w_.raw(")");
  }

 private:
  void item_id(const ItemId& id) { w_.raw(id.debug()); }
  void date_time(const DateTime& dt) { dt.write_rfc3339(w_.out()); }
  void num(int64_t v) { w_.raw(std::to_string(v)); }

  void optional_text(const std::optional<Text>& t) {
    if (!t) {
      w_.raw("None");
      return;
    }
    w_.raw("Some(");
    w_.text(t->view());
    w_.raw(")");
  }

  // Hash maps print in key order, so that records are stable.
  void map(const EventMetadata& m) {
    // The list holds views and pointers into the const map, so no key or value is copied. For
    // example, keys "b" and "a" print as a then b, whatever the hash order.
    std::vector<std::pair<std::string_view, const Value*>> list;
    list.reserve(m.size());
    for (const auto& [k, v] : m) list.emplace_back(k, &v);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w_.entries(list);
  }

  void metadata(const std::optional<EventMetadata>& m) {
    if (!m) {
      w_.raw("None");
      return;
    }
    w_.raw("Some(");
    map(*m);
    w_.raw(")");
  }

  // Records print as `Name { origin_id: ..., field: value, ... }`: open()
  // writes the name and the origin, field() each further field's name,
  // close() the end.
  void open(std::string_view record, const ItemId& origin) {
    w_.raw(record);
    w_.raw(" { origin_id: ");
    item_id(origin);
  }
  // The origin, identifier and timestamp that the events of an item's run share.
  void open(std::string_view record, const ItemId& origin, const std::optional<Text>& identifier,
            const DateTime& timestamp) {
    // Identifier and timestamp always follow the origin in this order, so ValueEvent, ExprEvent,
    // LogEvent and ErrorEvent records share one prefix.
    open(record, origin);
    field("identifier");
    optional_text(identifier);
    field("timestamp");
    date_time(timestamp);
  }
  void field(std::string_view name) {
    w_.raw(", ");
    w_.raw(name);
    w_.raw(": ");
  }
  void close() { w_.raw(" }"); }

  void event_body(const ValueEvent& e) {
    open("ValueEvent", e.origin_id, e.identifier, e.timestamp);
    field("value");
    w_.value(e.value);
    field("metadata");
    metadata(e.metadata);
    close();
  }
  void event_body(const ItemDiscoveryEvent& e) {
    open("ItemDiscoveryEvent", e.origin_id);
    field("items");
    w_.value(e.items);
    close();
  }
  void event_body(const NetworkDiscoveryEvent& e) {
    open("NetworkDiscoveryEvent", e.origin_id);
    field("ip_addr");
    w_.raw(e.ip_addr.to_string());
    field("value");
    w_.value(e.value);
    close();
  }
  void event_body(const ExprEvent& e) {
    open("ExprEvent", e.origin_id, e.identifier, e.timestamp);
    field("expr");
    // A null tree prints as a default-built Expr, so the record shows an expr field in either
    // case.
    if (e.expr) {
      e.expr->write_debug(w_.out());
    } else {
      Expr().write_debug(w_.out());
    }
    close();
  }
  void event_body(const LogEvent& e) {
    open("LogEvent", e.origin_id, e.identifier, e.timestamp);
    field("message");
    w_.text(e.message);
    close();
  }
  void event_body(const ErrorEvent& e) {
    open("ErrorEvent", e.origin_id, e.identifier, e.timestamp);
    field("message");
    w_.text(e.message.view());
    field("metadata");
    metadata(e.metadata);
    close();
  }
  // These two print only the origin id, with no record name or braces, e.g.
  // RepeatPreviousValue(Item(5)).
  void event_body(const SkipEvent& e) { item_id(e.origin_id); }
  void event_body(const RepeatPreviousValueEvent& e) { item_id(e.origin_id); }
  void event_body(const SetSourceArgsEvent& e) {
    open("SetSourceArgsEvent", e.origin_id);
    field("key_path");
    w_.text_list(e.key_path);
    field("value");
    // The value gives way to the mask text only in masked mode, and then one secret key or header
    // anywhere in the path is enough. The key path itself always prints as it is.
    bool secret = w_.masked() && std::any_of(e.key_path.begin(), e.key_path.end(), [](const std::string& k) {
                    return is_secret_key(k) || is_secret_header(k);
                  });
    if (secret) {
      w_.raw(kMaskText);
    } else {
      w_.value(e.value);
    }
    close();
  }
  void event_body(const TriggeredOrErrorEvent& e) {
    open("TriggeredOrErrorEvent", e.origin_id);
    field("triggered");
    w_.raw(e.triggered ? "true" : "false");
    field("error");
    w_.raw(e.error ? "true" : "false");
    close();
  }
  void event_body(const ExternalEvent& e) {
    // ExternalEvent has no origin, so it does not use open(). Its record starts with the id
    // instead, and field() adds the rest.
    w_.raw("ExternalEvent { id: ");
    w_.text(e.id);
    field("type");
    w_.text(e.type);
    field("group_id");
    num(e.group_id);
    field("config_tree");
    if (e.config_tree) {
      w_.raw("Some(");
      w_.i64_list(*e.config_tree);
      w_.raw(")");
    } else {
      w_.raw("None");
    }
    field("timestamp");
    date_time(e.timestamp);
    field("payload");
    w_.map(e.payload);
    close();
  }

  DebugWriter& w_;
};

}  // namespace

void write_event_debug(DebugWriter& w, const Event& event) {
  EventPrinter(w).event(event);
}

std::string event_debug(const Event& event, DebugMode mode) {
  std::string out;
  DebugWriter w(out, mode);
  write_event_debug(w, event);
  return out;
}

}  // namespace va
