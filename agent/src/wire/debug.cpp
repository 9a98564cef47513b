/*
 * Builds the diagnostic text of packets, messages, events and values by walking them with a
 * Printer that appends to one caller-owned string. In plain mode values go straight to their own
 * debug writers; in masked mode the Printer walks values itself, so that secret map entries, the
 * second element of credential header pairs, SetSourceArgs values under secret keys and URL
 * user-info inside texts print as ***. Each public debug and masked_debug function makes a Printer
 * over a fresh string and returns that string. is_secret_key, is_secret_header and
 * mask_url_userinfo are the tests the Printer applies on the way.
 */
#include "agent/src/wire/debug.hpp"

#include "core/src/value/debug_quote.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "agent/src/wire/value_codec.hpp"
#include "core/src/expr/expr.hpp"

namespace va::wire {
namespace {

constexpr std::string_view kMask = "***";

// Only the haystack is lowered, so `needle` must already be lowercase, as every kWords entry is.
// Example: in "SNMP_Community" the lowered window at index 5 matches "community".
bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (std::tolower(static_cast<unsigned char>(hay[i + j])) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

// As in contains_ci, only `a` is lowered: `lower` must be given in lowercase. Texts of different
// lengths fail at once, so this is a whole-name match.
bool equals_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

// Holds a reference to the output string, which must outlive the Printer; depth_ only moves in the
// masked walk of values.
class Printer {
 public:
  Printer(std::string& out, DebugMode mode) : out_(out), masked_(mode == DebugMode::Masked) {}

  // Every quoted text field (messages, hostnames, ids, key paths) passes through URL masking in
  // masked mode before it is quoted.
  void text(std::string_view s) {
    if (masked_) {
      write_quoted(out_, mask_url_userinfo(s));
    } else {
      write_quoted(out_, s);
    }
  }

  // In plain mode the whole value, nested maps and arrays included, is printed by its own writer,
  // so nothing inside it is masked.
  void value(const Value& v) {
    if (!masked_) {
      v.write_debug(out_);
      return;
    }
    // Values built inside the agent have no depth limit; the masked walk
    // recurses, so it stops at a depth no real data reaches.
    if (depth_ > 4 * kMaxValueDepth) {
      out_ += "...";
      return;
    }
    // Raises depth_ on entry and lowers it when the scope ends, so every return in the switch
    // below leaves the count balanced.
    struct Level {
      int& depth;
      explicit Level(int& counter) : depth(counter) { ++depth; }
      ~Level() { --depth; }
    } level(depth_);
    switch (v.kind()) {
      case Value::Kind::String: {
        std::string_view s = *v.as_str();
        std::string masked = mask_url_userinfo(s);
        // A new String value is built only when masking changed the text; otherwise the original
        // prints in its exact debug form.
        if (masked == s) {
          v.write_debug(out_);
        } else {
          Value::from_string(masked).write_debug(out_);
        }
        return;
      }
      // Objects go through map() so that each key is checked for secrets.
      case Value::Kind::Object:
        out_ += "Object(";
        map(*v.as_object());
        out_ += ')';
        return;
      case Value::Kind::Array: {
        const Array& a = *v.as_array();
        out_ += "Array([";
        // Example: a two-element array whose first element is the string "Cookie" prints that name
        // through value() and *** in place of the second element. Arrays of any other size, or
        // with a non-string first element, are walked element by element.
        bool header_pair = a.size() == 2 && a[0].as_str() && is_secret_header(*a[0].as_str());
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i) out_ += ", ";
          if (header_pair && i == 1) {
            out_ += kMask;
          } else {
            value(a[i]);
          }
        }
        out_ += "])";
        return;
      }
      // Every other kind prints in its own debug form, with no masking.
      default: v.write_debug(out_); return;
    }
  }

  // A map as {"key": value, ...}; masked entries show ***.
  template <typename Entries>
  void entries(const Entries& list) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, val] : list) {
      if (!first) out_ += ", ";
      first = false;
      key_text(key);
      out_ += ": ";
      // The key itself is always printed; only its value is replaced. Example: key "db_Password"
      // contains "password", so its value shows as ***; "Cookie" matches as a header name.
      if (masked_ && (is_secret_key(key) || is_secret_header(key))) {
        out_ += kMask;
      } else {
        value(*val);
      }
    }
    out_ += '}';
  }

  // Keeps the object's own entry order; the pairs point into `o`, which stays alive for the whole
  // entries() call.
  void map(const Object& o) {
    std::vector<std::pair<std::string_view, const Value*>> list;
    list.reserve(o.size());
    for (const auto& e : o) list.emplace_back(e.key.view(), &e.value);
    entries(list);
  }

  // Hash maps print in key order, so that records are stable.
  void map(const EventMetadata& m) {
    std::vector<std::pair<std::string_view, const Value*>> list;
    list.reserve(m.size());
    for (const auto& [k, v] : m) list.emplace_back(k, &v);
    // Keys compare as bytes; values take no part in the order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries(list);
  }

  // Keys print in the same form as a String payload of the value's own
  // debug text, so that masked and plain records line up.
  void key_text(std::string_view key) {
    std::string s = Value::from_string(key).debug();
    constexpr std::string_view prefix = "String(";
    // The check requires at least one character between "String(" and ")". For a debug text
    // String(X), only X is appended; any other form falls back to write_quoted.
    if (s.size() > prefix.size() + 1 && s.starts_with(prefix) && s.back() == ')') {
      out_.append(s, prefix.size(), s.size() - prefix.size() - 1);
    } else {
      write_quoted(out_, key);
    }
  }

  void i64_list(const std::vector<int64_t>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ", ";
      out_ += std::to_string(list[i]);
    }
    out_ += ']';
  }

  void text_list(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ", ";
      text(list[i]);
    }
    out_ += ']';
  }

  // Prints None, or Some( ) around the text, which is masked like any other text.
  void optional_text(const std::optional<Text>& t) {
    if (!t) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    text(t->view());
    out_ += ')';
  }

  void metadata(const std::optional<EventMetadata>& m) {
    if (!m) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    map(*m);
    out_ += ')';
  }

  void date_time(const va::DateTime& dt) { out_ += date_time_text(dt); }
  void item_id(const ItemId& id) { out_ += id.debug(); }
  void source_type(SourceType t) { out_ += source_type_name(t); }
  void num(int64_t v) { out_ += std::to_string(v); }
  void unum(uint64_t v) { out_ += std::to_string(v); }
  void raw(std::string_view s) { out_ += s; }

  // --- events ---

  void event(const va::Event& e) {
    out_ += event_kind_name(e.kind());
    out_ += '(';
    // std::visit calls the event_body overload for the alternative held; an alternative with no
    // overload fails to compile.
    std::visit([&](const auto& body) { event_body(body); }, e.data());
    out_ += ')';
  }

  void event_body(const ValueEvent& e) {
    raw("ValueEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", identifier: ");
    optional_text(e.identifier);
    raw(", timestamp: ");
    date_time(e.timestamp);
    raw(", value: ");
    value(e.value);
    raw(", metadata: ");
    metadata(e.metadata);
    raw(" }");
  }
  void event_body(const ItemDiscoveryEvent& e) {
    raw("ItemDiscoveryEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", items: ");
    value(e.items);
    raw(" }");
  }
  void event_body(const NetworkDiscoveryEvent& e) {
    raw("NetworkDiscoveryEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", ip_addr: ");
    raw(e.ip_addr.to_string());
    raw(", value: ");
    value(e.value);
    raw(" }");
  }
  void event_body(const ExprEvent& e) {
    raw("ExprEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", identifier: ");
    optional_text(e.identifier);
    raw(", timestamp: ");
    date_time(e.timestamp);
    raw(", expr: ");
    // A null expression prints as a default-constructed Expr's debug form.
    if (e.expr) {
      e.expr->write_debug(out_);
    } else {
      Expr().write_debug(out_);
    }
    raw(" }");
  }
  void event_body(const LogEvent& e) {
    raw("LogEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", identifier: ");
    optional_text(e.identifier);
    raw(", timestamp: ");
    date_time(e.timestamp);
    raw(", message: ");
    text(e.message);
    raw(" }");
  }
  void event_body(const ErrorEvent& e) {
    raw("ErrorEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", identifier: ");
    optional_text(e.identifier);
    raw(", timestamp: ");
    date_time(e.timestamp);
    raw(", message: ");
    text(e.message.view());
    raw(", metadata: ");
    metadata(e.metadata);
    raw(" }");
  }
  // Skip and RepeatPreviousValue print only the item id, inside the kind name that event() writes,
  // as in Skip(Item(5)).
  void event_body(const SkipEvent& e) { item_id(e.origin_id); }
  void event_body(const RepeatPreviousValueEvent& e) { item_id(e.origin_id); }
  void event_body(const SetSourceArgsEvent& e) {
    raw("SetSourceArgsEvent { origin_id: ");
    item_id(e.origin_id);
    raw(", key_path: ");
    text_list(e.key_path);
    raw(", value: ");
    // Any single secret segment masks the value. Example: the key path ["auth", "Token"] matches
    // "token". The key path itself still prints.
    bool secret = masked_ && std::any_of(e.key_path.begin(), e.key_path.end(), [](const std::string& k) {
                    return is_secret_key(k) || is_secret_header(k);
                  });
    if (secret) {
      raw(kMask);
    } else {
      value(e.value);
    }
    raw(" }");
  }
  void event_body(const TriggeredOrErrorEvent& e) {
    raw("TriggeredOrErrorEvent { origin_id: ");
    item_id(e.origin_id);
    raw(e.triggered ? ", triggered: true" : ", triggered: false");
    // The error flag's text also closes the brace.
    raw(e.error ? ", error: true }" : ", error: false }");
  }
  void event_body(const ExternalEvent& e) {
    raw("ExternalEvent { id: ");
    text(e.id);
    raw(", type: ");
    text(e.type);
    raw(", group_id: ");
    num(e.group_id);
    raw(", config_tree: ");
    if (e.config_tree) {
      raw("Some(");
      i64_list(*e.config_tree);
      raw(")");
    } else {
      raw("None");
    }
    raw(", timestamp: ");
    date_time(e.timestamp);
    raw(", payload: ");
    map(e.payload);
    raw(" }");
  }

  // --- messages ---

  void message(const Message& m) {
    // Dispatches like event(): each message alternative needs its own message_body overload.
    std::visit([&](const auto& body) { message_body(body); }, m);
  }

  void message_body(const msg::AgentAnnounce& m) {
    raw("AgentAnnounce { uuid: ");
    text(m.uuid);
    raw(", addresses: ");
    text_list(m.addresses);
    raw(", hostname: ");
    text(m.hostname);
    raw(", version: ");
    text(m.version);
    raw(", os_type: ");
    text(m.os_type);
    raw(", os_version: ");
    text(m.os_version);
    raw(", cpu_arch: ");
    text(m.cpu_arch);
    raw(" }");
  }
  void message_body(const msg::ScheduleItem& m) {
    raw("ScheduleItem { id: ");
    item_id(m.id);
    raw(", source_type: ");
    source_type(m.source_type);
    raw(", source_args: ");
    map(m.source_args);
    raw(", config_tree: ");
    i64_list(m.config_tree);
    raw(", run_interval_secs: ");
    unum(m.run_interval_secs);
    raw(" }");
  }
  void message_body(const msg::TestSource& m) {
    raw("TestSource { source_type: ");
    source_type(m.source_type);
    raw(", source_args: ");
    map(m.source_args);
    raw(", map: ");
    map(m.map);
    raw(", config_tree: ");
    i64_list(m.config_tree);
    raw(" }");
  }
  // positional() gives Name(Item(..)) and, with seconds, Name(Item(..), secs).
  void message_body(const msg::UnscheduleItem& m) { positional("UnscheduleItem", m.id); }
  void message_body(const msg::AddConfig& m) {
    raw("AddConfig(");
    num(m.group_id);
    raw(", ");
    map(m.config);
    raw(")");
  }
  void message_body(const msg::Event& m) {
    raw("Event(");
    event(m.event);
    raw(")");
  }
  void message_body(const msg::Events& m) {
    raw("Events([");
    for (std::size_t i = 0; i < m.events.size(); ++i) {
      if (i) raw(", ");
      event(m.events[i]);
    }
    raw("])");
  }
  void message_body(const msg::Error& m) {
    raw("Error(");
    text(m.message);
    raw(")");
  }
  void message_body(const msg::Ping&) { raw("Ping"); }
  void message_body(const msg::Pong&) { raw("Pong"); }
  void message_body(const msg::Timeout&) { raw("Timeout"); }
  void message_body(const msg::Close&) { raw("Close"); }
  void message_body(const msg::GetLastRunAt& m) { positional("GetLastRunAt", m.id); }
  void message_body(const msg::GetNextRunAt& m) { positional("GetNextRunAt", m.id); }
  void message_body(const msg::DateTime& m) {
    raw("DateTime(");
    date_time(m.at);
    raw(")");
  }
  void message_body(const msg::SetItemInterval& m) { positional("SetItemInterval", m.id, m.interval_secs); }
  void message_body(const msg::UpdateItemSource& m) {
    raw("UpdateItemSource(");
    item_id(m.id);
    raw(", ");
    source_type(m.source_type);
    raw(", ");
    map(m.source_args);
    raw(")");
  }
  void message_body(const msg::ReduceItemInterval& m) {
    positional("ReduceItemInterval", m.id, m.interval_secs);
  }
  void message_body(const msg::ResetItemInterval& m) { positional("ResetItemInterval", m.id); }

  void positional(std::string_view name, const ItemId& id) {
    raw(name);
    raw("(");
    item_id(id);
    raw(")");
  }
  void positional(std::string_view name, const ItemId& id, uint32_t secs) {
    raw(name);
    raw("(");
    item_id(id);
    raw(", ");
    unum(secs);
    raw(")");
  }

 private:
  std::string& out_;
  bool masked_;
  int depth_ = 0;
};

// The characters a URL scheme may contain after its first letter.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

// A substring test: "access_token_url" and "SNMPCommunity" both count as secret. An empty key
// never matches, because each word is longer than it.
bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kWords = {"password", "community", "secret", "token",
                                                             "passphrase"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return contains_ci(key, w); });
}

// Whole-name comparison only; a name with extra characters does not match.
bool is_secret_header(std::string_view name) {
  return equals_ci(name, "authorization") || equals_ci(name, "proxy-authorization") ||
         equals_ci(name, "cookie");
}

std::string mask_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  // Each "://" found is a URL candidate; the scheme before it is found by walking back over scheme
  // characters.
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // The scheme: letters, digits, + - . before "://", starting with a letter.
    std::size_t s = pos;
    while (s > 0 && is_scheme_char(text[s - 1])) --s;
    std::size_t authority = pos + 3;
    // With no scheme characters, or a first one that is not a letter, the candidate is skipped
    // past its "://".
    if (s == pos || !std::isalpha(static_cast<unsigned char>(text[s]))) {
      pos = authority;
      continue;
    }
    std::size_t end = authority;
    // The authority ends at '/', '?', '#', whitespace, a quote character or the end of the text.
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, authority - copied));
      out += kMask;
      copied = authority + at;  // keep the '@' and the host
    }
    pos = end;
  }
  // `copied` only moves past zero once a mask was written, so zero means the text had nothing to
  // mask.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void write_quoted(std::string& out, std::string_view text) {
  write_debug_quoted(out, text);
}

// The packet id prints as Some(n) or None, before the payload message.
std::string debug(const Packet& packet, DebugMode mode) {
  std::string out;
  Printer p(out, mode);
  p.raw("Packet { id: ");
  if (packet.id) {
    p.raw("Some(");
    p.unum(*packet.id);
    p.raw(")");
  } else {
    p.raw("None");
  }
  p.raw(", payload: ");
  p.message(packet.payload);
  p.raw(" }");
  return out;
}

std::string debug(const Message& message, DebugMode mode) {
  std::string out;
  Printer(out, mode).message(message);
  return out;
}

std::string debug(const va::Event& event, DebugMode mode) {
  std::string out;
  Printer(out, mode).event(event);
  return out;
}

// Always masked: there is no plain form for a bare value or map.
std::string masked_debug(const Value& value) {
  std::string out;
  Printer(out, DebugMode::Masked).value(value);
  return out;
}

std::string masked_debug(const Object& map) {
  std::string out;
  Printer(out, DebugMode::Masked).map(map);
  return out;
}

}  // namespace va::wire
