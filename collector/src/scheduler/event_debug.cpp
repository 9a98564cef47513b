// Debugging text of events: records print as `Name { field: value, ... }`,
// optional fields as None or Some(...), texts quoted with escapes.

#include "collector/src/scheduler/emitter.hpp"
#include "core/src/expr/expr.hpp"
#include "core/src/value/debug_quote.hpp"

namespace va {
namespace {

class Fields {
 public:
  Fields(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  ~Fields() { out_ += " }"; }
  std::string& field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void put(std::string& out, const ItemId& id) {
  out += id.debug();
}
void put(std::string& out, const DateTime& t) {
  out += t.to_rfc3339();
}
void put(std::string& out, const Value& v) {
  v.write_debug(out);
}
void put(std::string& out, const Text& t) {
  write_debug_quoted(out, t.view());
}
void put(std::string& out, const std::string& t) {
  write_debug_quoted(out, t);
}
void put(std::string& out, bool b) {
  out += b ? "true" : "false";
}
void put(std::string& out, int64_t n) {
  out += std::to_string(n);
}
void put(std::string& out, const asio::ip::address& a) {
  out += a.to_string();
}
void put(std::string& out, const std::shared_ptr<const Expr>& e) {
  if (e) {
    e->write_debug(out);
  } else {
    out += "Empty";
  }
}
void put(std::string& out, const EventMetadata& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    write_debug_quoted(out, k);
    out += ": ";
    v.write_debug(out);
  }
  out += '}';
}
void put(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const auto& e : o) {
    if (!first) out += ", ";
    first = false;
    write_debug_quoted(out, e.key.view());
    out += ": ";
    e.value.write_debug(out);
  }
  out += '}';
}
template <typename T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    put(out, list[i]);
  }
  out += ']';
}
template <typename T>
void put(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *o);
  out += ')';
}

void put_payload(std::string& out, const ValueEvent& e) {
  Fields f(out, "ValueEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("identifier"), e.identifier);
  put(f.field("timestamp"), e.timestamp);
  put(f.field("value"), e.value);
  put(f.field("metadata"), e.metadata);
}
void put_payload(std::string& out, const ItemDiscoveryEvent& e) {
  Fields f(out, "ItemDiscoveryEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("items"), e.items);
}
void put_payload(std::string& out, const NetworkDiscoveryEvent& e) {
  Fields f(out, "NetworkDiscoveryEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("ip_addr"), e.ip_addr);
  put(f.field("value"), e.value);
}
void put_payload(std::string& out, const ExprEvent& e) {
  Fields f(out, "ExprEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("identifier"), e.identifier);
  put(f.field("timestamp"), e.timestamp);
  put(f.field("expr"), e.expr);
}
void put_payload(std::string& out, const LogEvent& e) {
  Fields f(out, "LogEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("identifier"), e.identifier);
  put(f.field("timestamp"), e.timestamp);
  put(f.field("message"), e.message);
}
void put_payload(std::string& out, const ErrorEvent& e) {
  Fields f(out, "ErrorEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("identifier"), e.identifier);
  put(f.field("timestamp"), e.timestamp);
  put(f.field("message"), e.message);
  put(f.field("metadata"), e.metadata);
}
void put_payload(std::string& out, const SkipEvent& e) {
  put(out, e.origin_id);
}
void put_payload(std::string& out, const RepeatPreviousValueEvent& e) {
  put(out, e.origin_id);
}
void put_payload(std::string& out, const SetSourceArgsEvent& e) {
  Fields f(out, "SetSourceArgsEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("key_path"), e.key_path);
  put(f.field("value"), e.value);
}
void put_payload(std::string& out, const TriggeredOrErrorEvent& e) {
  Fields f(out, "TriggeredOrErrorEvent");
  put(f.field("origin_id"), e.origin_id);
  put(f.field("triggered"), e.triggered);
  put(f.field("error"), e.error);
}
void put_payload(std::string& out, const ExternalEvent& e) {
  Fields f(out, "ExternalEvent");
  put(f.field("id"), e.id);
  put(f.field("type"), e.type);
  put(f.field("group_id"), e.group_id);
  put(f.field("config_tree"), e.config_tree);
  put(f.field("timestamp"), e.timestamp);
  put(f.field("payload"), e.payload);
}

}  // namespace

std::string event_debug(const Event& event) {
  std::string out(event_kind_name(event.kind()));
  out += '(';
  std::visit([&](const auto& payload) { put_payload(out, payload); }, event.data());
  out += ')';
  return out;
}

}  // namespace va
