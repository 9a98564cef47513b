/*
 * Renders packets and messages as diagnostic text, in the plain or masked mode, by appending to a
 * string through a Printer that wraps a DebugWriter. Message dispatches its alternative with
 * std::visit to a message_body overload. Messages with several named fields use the record form
 * Name { field: value, ... }; short ones use the positional form Name(a, b). Names, numbers, ids
 * and source types are written raw, while texts, lists and maps go through the writer, which
 * quotes them, shortens them past kShownTextBytes and masks them according to the mode. Events go
 * to the shared event printer.
 */
#include "protocol/src/wire/debug.hpp"

#include <vector>

#include "core/src/value/debug_quote.hpp"
#include "core/src/value/shortened.hpp"
#include "protocol/src/wire/value_codec.hpp"

namespace va::wire {
namespace {

class Printer {
 public:
  // A packet may carry a value of megabytes (up to the frame limit, or past
  // it before it is replaced): its record shows the start of a long text and
  // its length, not the whole text.
  Printer(std::string& out, DebugMode mode) : w_(out, mode) { w_.shorten_texts_over(kShownTextBytes); }

  void raw(std::string_view s) { w_.raw(s); }
  // Unlike raw, this goes through the writer, which quotes the text and shortens it past the
  // limit.
  void text(std::string_view s) { w_.text(s); }
  void map(const Object& o) { w_.map(o); }
  // The event printer receives the same writer, so the mode and the shortening carry into events.
  void event(const va::Event& e) { write_event_debug(w_, e); }
  void date_time(const va::DateTime& dt) { raw(date_time_text(dt)); }
  void item_id(const ItemId& id) { raw(id.debug()); }
  void source_type(SourceType t) { raw(source_type_name(t)); }
  // This is signed for group ids; unum is used for packet ids, intervals and seconds.
  void num(int64_t v) { raw(std::to_string(v)); }
  void unum(uint64_t v) { raw(std::to_string(v)); }

  void i64_list(const std::vector<int64_t>& list) { w_.i64_list(list); }
  void text_list(const std::vector<std::string>& list) { w_.text_list(list); }

  // --- messages ---

  void message(const Message& m) {
    // The generic lambda needs a message_body overload for every alternative of Message; a kind
    // without one does not compile.
    std::visit([&](const auto& body) { message_body(body); }, m);
  }

  // Each field appears as "name: value", with ", " between fields.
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
  // For example, this prints UnscheduleItem(Item(42)).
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
      // The separator precedes every event but the first, so an empty list prints as Events([]).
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
  // Messages without fields print their name alone.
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
  // For example, id 42 with 300 seconds prints SetItemInterval(Item(42), 300).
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
  // Every write lands in the string passed to the constructor, which is what debug() returns.
  DebugWriter w_;
};

}  // namespace

void write_quoted(std::string& out, std::string_view text) {
  write_debug_quoted(out, text);
}

std::string debug(const Packet& packet, DebugMode mode) {
  std::string out;
  Printer p(out, mode);
  p.raw("Packet { id: ");
  // The optional id prints as Some(7) or None.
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
  // A temporary Printer is enough here, because the text is already in out when it goes away.
  Printer(out, mode).message(message);
  return out;
}

std::string debug(const va::Event& event, DebugMode mode) {
  // An event bypasses the Printer and uses the event printer's own entry point with the same mode.
  return event_debug(event, mode);
}

}  // namespace va::wire
