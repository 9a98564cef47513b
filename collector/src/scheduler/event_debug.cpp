/*
 * Writes an event's debug text to a DebugWriter: the kind name, then the body in parentheses, with
 * each struct's fields in a fixed order as "Name { field: value, ... }". Absent optionals print as
 * None and present ones as Some(...). Metadata prints sorted by key. A SetSourceArgs value is
 * replaced by the mask text when the writer masks and its key path names a secret. event_debug
 * runs the same printer into a fresh string.
 */
#include "collector/src/scheduler/event_debug.hpp"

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

  // The visit picks the event_body overload for the variant's alternative; a Skip or
  // RepeatPreviousValue body prints only its origin id, so those read as the kind name with the id
  // in parentheses.
  void event(const Event& e) {
    w_.raw(event_kind_name(e.kind()));
    w_.raw("(");
    std::visit([&](const auto& body) { event_body(body); }, e.data());
    w_.raw(")");
  }

 private:
  void item_id(const ItemId& id) { w_.raw(id.debug()); }
  // Writes the RFC 3339 form straight to the writer's output stream rather than through raw.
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
    std::vector<std::pair<std::string_view, const Value*>> list;
    list.reserve(m.size());
    for (const auto& [k, v] : m) list.emplace_back(k, &v);
    // The list holds pointers into m, so m must outlive the entries call; keys compare
    // lexicographically.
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

  void text_list(const std::vector<std::string>& list) {
    w_.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) w_.raw(", ");
      w_.text(list[i]);
    }
    w_.raw("]");
  }

  void i64_list(const std::vector<int64_t>& list) {
    w_.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) w_.raw(", ");
      num(list[i]);
    }
    w_.raw("]");
  }

  void event_body(const ValueEvent& e) {
    w_.raw("ValueEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", identifier: ");
    optional_text(e.identifier);
    w_.raw(", timestamp: ");
    date_time(e.timestamp);
    w_.raw(", value: ");
    w_.value(e.value);
    w_.raw(", metadata: ");
    metadata(e.metadata);
    w_.raw(" }");
  }
  void event_body(const ItemDiscoveryEvent& e) {
    w_.raw("ItemDiscoveryEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", items: ");
    w_.value(e.items);
    w_.raw(" }");
  }
  void event_body(const NetworkDiscoveryEvent& e) {
    w_.raw("NetworkDiscoveryEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", ip_addr: ");
    w_.raw(e.ip_addr.to_string());
    w_.raw(", value: ");
    w_.value(e.value);
    w_.raw(" }");
  }
  void event_body(const ExprEvent& e) {
    w_.raw("ExprEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", identifier: ");
    optional_text(e.identifier);
    w_.raw(", timestamp: ");
    date_time(e.timestamp);
    w_.raw(", expr: ");
    // A missing expression prints as a default Expr's debug form, so the field is always present.
    if (e.expr) {
      e.expr->write_debug(w_.out());
    } else {
      Expr().write_debug(w_.out());
    }
    w_.raw(" }");
  }
  void event_body(const LogEvent& e) {
    w_.raw("LogEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", identifier: ");
    optional_text(e.identifier);
    w_.raw(", timestamp: ");
    date_time(e.timestamp);
    w_.raw(", message: ");
    w_.text(e.message);
    w_.raw(" }");
  }
  void event_body(const ErrorEvent& e) {
    w_.raw("ErrorEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", identifier: ");
    optional_text(e.identifier);
    w_.raw(", timestamp: ");
    date_time(e.timestamp);
    w_.raw(", message: ");
    w_.text(e.message.view());
    w_.raw(", metadata: ");
    metadata(e.metadata);
    w_.raw(" }");
  }
  void event_body(const SkipEvent& e) { item_id(e.origin_id); }
  void event_body(const RepeatPreviousValueEvent& e) { item_id(e.origin_id); }
  void event_body(const SetSourceArgsEvent& e) {
    w_.raw("SetSourceArgsEvent { origin_id: ");
    item_id(e.origin_id);
    w_.raw(", key_path: ");
    text_list(e.key_path);
    w_.raw(", value: ");
    // One secret segment anywhere in the key path masks the whole value; a writer that does not
    // mask always prints it.
    bool secret = w_.masked() && std::any_of(e.key_path.begin(), e.key_path.end(), [](const std::string& k) {
                    return is_secret_key(k) || is_secret_header(k);
                  });
    if (secret) {
      w_.raw(kMaskText);
    } else {
      w_.value(e.value);
    }
    w_.raw(" }");
  }
  void event_body(const TriggeredOrErrorEvent& e) {
    w_.raw("TriggeredOrErrorEvent { origin_id: ");
    item_id(e.origin_id);
    // Flags print as literal true or false, and the error text also carries the closing brace.
    w_.raw(e.triggered ? ", triggered: true" : ", triggered: false");
    w_.raw(e.error ? ", error: true }" : ", error: false }");
  }
  void event_body(const ExternalEvent& e) {
    w_.raw("ExternalEvent { id: ");
    w_.text(e.id);
    w_.raw(", type: ");
    w_.text(e.type);
    w_.raw(", group_id: ");
    num(e.group_id);
    w_.raw(", config_tree: ");
    // The tree prints as Some([1, 2]) or None, in tree order.
    if (e.config_tree) {
      w_.raw("Some(");
      i64_list(*e.config_tree);
      w_.raw(")");
    } else {
      w_.raw("None");
    }
    w_.raw(", timestamp: ");
    date_time(e.timestamp);
    w_.raw(", payload: ");
    w_.map(e.payload);
    w_.raw(" }");
  }

  DebugWriter& w_;
};

}  // namespace

// Lets callers that already hold a writer write an event inside larger output.
void write_event_debug(DebugWriter& w, const Event& event) {
  EventPrinter(w).event(event);
}

// The mode is handed to the writer, whose masked() the SetSourceArgs body consults.
std::string event_debug(const Event& event, DebugMode mode) {
  std::string out;
  DebugWriter w(out, mode);
  write_event_debug(w, event);
  return out;
}

}  // namespace va
