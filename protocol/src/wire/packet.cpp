/*
 * Encodes and decodes protocol packets. A packet is an option marker with a varint request id, a
 * message index, then the message body. Each encode_body overload writes its fields, and the
 * matching case of decode_body reads them back in the same order. Events nest inside messages with
 * their own index and body, and values, objects and date-times go through the value codec and
 * expressions through the expression codec. encode_packet into bytes caps the output at one frame,
 * while measure_packet runs the same encoding through a counting writer to report a size even for
 * packets too large to send.
 */
#include "protocol/src/wire/packet.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "protocol/src/wire/expr_codec.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/value_codec.hpp"

namespace va::wire {
namespace {

// Shorthand for passing a failed read on.
#define VA_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(var.error())
// VA_TRY declares its variable in the enclosing scope, so each name can be used once per block.
// This form keeps its result inside the if, so it can be repeated freely.
#define VA_TRY_VOID(expr) \
  if (auto va_try_r_ = (expr); !va_try_r_) return std::unexpected(va_try_r_.error())

// Entries are in the order of the Message alternatives, which is also the index encode_packet
// writes and decode_body switches on. An entry out of that order makes message_name misreport a
// message.
constexpr std::array<std::string_view, kMessageCount> kMessageNames = {"AgentAnnounce",
                                                                       "ScheduleItem",
                                                                       "TestSource",
                                                                       "UnscheduleItem",
                                                                       "AddConfig",
                                                                       "Event",
                                                                       "Events",
                                                                       "Error",
                                                                       "Ping",
                                                                       "Pong",
                                                                       "Timeout",
                                                                       "GetLastRunAt",
                                                                       "GetNextRunAt",
                                                                       "DateTime",
                                                                       "SetItemInterval",
                                                                       "UpdateItemSource",
                                                                       "ReduceItemInterval",
                                                                       "ResetItemInterval",
                                                                       "Close"};

// --- small composite forms -------------------------------------------------

void encode_i64_list(WireWriter& w, const std::vector<int64_t>& list) {
  // A count followed by each element through write_i64; decode_i64_list reads them back the same
  // way.
  w.write_count(list.size());
  for (int64_t v : list) w.write_i64(v);
}

Result<std::vector<int64_t>> decode_i64_list(WireReader& r) {
  VA_TRY(n, r.read_count());
  std::vector<int64_t> out;
  // The count comes from the input, so the reservation is derived from it, the element size and
  // the bytes still unread. If fewer elements follow than announced, the loop still ends with the
  // reader's error.
  out.reserve(reserve_for_count(*n, sizeof(int64_t), r.remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    VA_TRY(v, r.read_i64());
    out.push_back(*v);
  }
  return out;
}

void encode_text_list(WireWriter& w, const std::vector<std::string>& list) {
  w.write_count(list.size());
  for (const auto& s : list) w.write_text(s);
}

Result<std::vector<std::string>> decode_text_list(WireReader& r) {
  VA_TRY(n, r.read_count());
  std::vector<std::string> out;
  // Only the string objects are reserved; each text's bytes are allocated by emplace_back.
  out.reserve(reserve_for_count(*n, sizeof(std::string), r.remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    VA_TRY(s, r.read_text());
    out.emplace_back(*s);
  }
  return out;
}

// Builds an owned std::string from the text read, for fields held as std::string.
Result<std::string> decode_string(WireReader& r) {
  VA_TRY(s, r.read_text());
  return std::string(*s);
}

void encode_optional_text(WireWriter& w, const std::optional<Text>& text) {
  w.write_option(text.has_value());
  // Marker 1 followed by the text, or marker 0 alone; decode_optional_text reads them in that
  // order.
  if (text) w.write_text(text->view());
}

Result<std::optional<Text>> decode_optional_text(WireReader& r) {
  VA_TRY(present, r.read_option());
  if (!*present) return std::optional<Text>();
  VA_TRY(s, r.read_text());
  return std::optional<Text>(Text(*s));
}

Result<void> encode_metadata(WireWriter& w, const std::optional<EventMetadata>& metadata) {
  w.write_option(metadata.has_value());
  // Absent metadata is the marker 0 and nothing more.
  if (!metadata) return {};
  // Any order is valid for a hash map; key order makes the bytes of one
  // event the same every time it is written.
  std::vector<const EventMetadata::value_type*> entries;
  // The pointers are sorted rather than the entries themselves, so no key or value is copied.
  entries.reserve(metadata->size());
  for (const auto& entry : *metadata) entries.push_back(&entry);
  // Keys of one map are distinct, so this string comparison gives a single order.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.write_count(entries.size());
  for (const auto* entry : entries) {
    w.write_text(entry->first);
    // A value that fails to encode, for example TooDeep, stops here with the earlier entries
    // already written, and the error goes back to the caller.
    VA_TRY_VOID(encode_value(w, entry->second));
  }
  return {};
}

Result<std::optional<EventMetadata>> decode_metadata(WireReader& r) {
  VA_TRY(present, r.read_option());
  if (!*present) return std::optional<EventMetadata>();
  VA_TRY(n, r.read_count());
  EventMetadata map;
  map.reserve(reserve_for_count(*n, sizeof(std::pair<std::string, Value>) + 16, r.remaining(), 4));
  for (uint64_t i = 0; i < *n; ++i) {
    VA_TRY(key, r.read_text());
    VA_TRY(value, decode_value(r));
    map.insert_or_assign(std::string(*key), std::move(*value));  // a repeated key keeps its later value
  }
  return std::optional<EventMetadata>(std::move(map));
}

// Writes index 0 for IPv4 or 1 for IPv6, then the 4 or 16 network-order bytes of the address.
// There is no length prefix; the index tells decode_ip how many bytes to read.
void encode_ip(WireWriter& w, const asio::ip::address& ip) {
  if (ip.is_v4()) {
    w.write_index(0);
    auto octets = ip.to_v4().to_bytes();
    w.append(std::span<const uint8_t>(octets.data(), octets.size()));
  } else {
    w.write_index(1);
    auto octets = ip.to_v6().to_bytes();
    w.append(std::span<const uint8_t>(octets.data(), octets.size()));
  }
}

Result<asio::ip::address> decode_ip(WireReader& r) {
  VA_TRY(index, r.read_index());
  if (*index == 0) {
    VA_TRY(raw, r.read_raw(4));
    asio::ip::address_v4::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (*index == 1) {
    VA_TRY(raw, r.read_raw(16));
    asio::ip::address_v6::bytes_type b;
    std::copy(raw->begin(), raw->end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  // Any index other than 0 or 1 names no address family.
  return std::unexpected(WireError::Kind::Rejected);
}

// --- events ------------------------------------------------------------------

Result<void> encode_event_body(WireWriter& w, const ValueEvent& e) {
  // The Value case of decode_event_body reads these fields in exactly this order: origin,
  // identifier, timestamp, value, metadata.
  encode_item_id(w, e.origin_id);
  encode_optional_text(w, e.identifier);
  VA_TRY_VOID(encode_date_time(w, e.timestamp));
  VA_TRY_VOID(encode_value(w, e.value));
  return encode_metadata(w, e.metadata);
}
Result<void> encode_event_body(WireWriter& w, const ItemDiscoveryEvent& e) {
  encode_item_id(w, e.origin_id);
  return encode_value(w, e.items);
}
Result<void> encode_event_body(WireWriter& w, const NetworkDiscoveryEvent& e) {
  encode_item_id(w, e.origin_id);
  encode_ip(w, e.ip_addr);
  return encode_value(w, e.value);
}
Result<void> encode_event_body(WireWriter& w, const ExprEvent& e) {
  encode_item_id(w, e.origin_id);
  encode_optional_text(w, e.identifier);
  VA_TRY_VOID(encode_date_time(w, e.timestamp));
  if (!e.expr) return encode_expr(w, Expr());  // an event without a tree carries the empty expression
  return encode_expr(w, *e.expr);
}
Result<void> encode_event_body(WireWriter& w, const LogEvent& e) {
  encode_item_id(w, e.origin_id);
  encode_optional_text(w, e.identifier);
  VA_TRY_VOID(encode_date_time(w, e.timestamp));
  w.write_text(e.message);
  return {};
}
Result<void> encode_event_body(WireWriter& w, const ErrorEvent& e) {
  encode_item_id(w, e.origin_id);
  encode_optional_text(w, e.identifier);
  VA_TRY_VOID(encode_date_time(w, e.timestamp));
  w.write_text(e.message.view());
  return encode_metadata(w, e.metadata);
}
Result<void> encode_event_body(WireWriter& w, const SkipEvent& e) {
  encode_item_id(w, e.origin_id);
  return {};
}
Result<void> encode_event_body(WireWriter& w, const RepeatPreviousValueEvent& e) {
  encode_item_id(w, e.origin_id);
  return {};
}
Result<void> encode_event_body(WireWriter& w, const SetSourceArgsEvent& e) {
  encode_item_id(w, e.origin_id);
  encode_text_list(w, e.key_path);
  return encode_value(w, e.value);
}
Result<void> encode_event_body(WireWriter& w, const TriggeredOrErrorEvent& e) {
  encode_item_id(w, e.origin_id);
  w.write_bool(e.triggered);
  w.write_bool(e.error);
  return {};
}
// This is the only event body that starts with its own text id rather than an item id. The config
// tree is written only when present, behind its option marker.
Result<void> encode_event_body(WireWriter& w, const ExternalEvent& e) {
  w.write_text(e.id);
  w.write_text(e.type);
  w.write_i64(e.group_id);
  w.write_option(e.config_tree.has_value());
  if (e.config_tree) encode_i64_list(w, *e.config_tree);
  VA_TRY_VOID(encode_date_time(w, e.timestamp));
  return encode_object(w, e.payload);
}

// The index is cast to Event::Kind, so the enumerators must carry the same numbers as the
// alternatives that encode_event writes with event.index().
Result<va::Event> decode_event_body(WireReader& r, uint32_t index) {
  switch (static_cast<va::Event::Kind>(index)) {
    case va::Event::Kind::Value: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(identifier, decode_optional_text(r));
      VA_TRY(ts, decode_date_time(r));
      VA_TRY(value, decode_value(r));
      VA_TRY(metadata, decode_metadata(r));
      return va::Event(
          ValueEvent{*origin, std::move(*identifier), *ts, std::move(*value), std::move(*metadata)});
    }
    case va::Event::Kind::ItemDiscovery: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(items, decode_value(r));
      return va::Event(ItemDiscoveryEvent{*origin, std::move(*items)});
    }
    case va::Event::Kind::NetworkDiscovery: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(ip, decode_ip(r));
      VA_TRY(value, decode_value(r));
      return va::Event(NetworkDiscoveryEvent{*origin, *ip, std::move(*value)});
    }
    case va::Event::Kind::Expr: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(identifier, decode_optional_text(r));
      VA_TRY(ts, decode_date_time(r));
      VA_TRY(expr, decode_expr(r));
      return va::Event(
          ExprEvent{*origin, std::move(*identifier), *ts, std::make_shared<const Expr>(std::move(*expr))});
    }
    case va::Event::Kind::Log: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(identifier, decode_optional_text(r));
      VA_TRY(ts, decode_date_time(r));
      VA_TRY(message, decode_string(r));
      return va::Event(LogEvent{*origin, std::move(*identifier), *ts, std::move(*message)});
    }
    case va::Event::Kind::Error: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(identifier, decode_optional_text(r));
      VA_TRY(ts, decode_date_time(r));
      // The message is read as raw text and wrapped in Text, matching ErrorEvent's field, while
      // Log keeps a std::string.
      VA_TRY(message, r.read_text());
      VA_TRY(metadata, decode_metadata(r));
      return va::Event(
          ErrorEvent{*origin, std::move(*identifier), *ts, Text(*message), std::move(*metadata)});
    }
    case va::Event::Kind::Skip: {
      VA_TRY(origin, decode_item_id(r));
      return va::Event(SkipEvent{*origin});
    }
    case va::Event::Kind::RepeatPreviousValue: {
      VA_TRY(origin, decode_item_id(r));
      return va::Event(RepeatPreviousValueEvent{*origin});
    }
    case va::Event::Kind::SetSourceArgs: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(path, decode_text_list(r));
      VA_TRY(value, decode_value(r));
      return va::Event(SetSourceArgsEvent{*origin, std::move(*path), std::move(*value)});
    }
    case va::Event::Kind::TriggeredOrError: {
      VA_TRY(origin, decode_item_id(r));
      VA_TRY(triggered, r.read_bool());
      VA_TRY(error, r.read_bool());
      return va::Event(TriggeredOrErrorEvent{*origin, *triggered, *error});
    }
    case va::Event::Kind::ExternalEvent: {
      // Fields are read into locals in wire order and moved into the event. The tree is read only
      // when its marker says it is present.
      ExternalEvent e;
      VA_TRY(id, decode_string(r));
      VA_TRY(type, decode_string(r));
      VA_TRY(group, r.read_i64());
      VA_TRY(has_tree, r.read_option());
      e.id = std::move(*id);
      e.type = std::move(*type);
      e.group_id = *group;
      if (*has_tree) {
        VA_TRY(tree, decode_i64_list(r));
        e.config_tree = std::move(*tree);
      }
      VA_TRY(ts, decode_date_time(r));
      VA_TRY(payload, decode_object(r));
      e.timestamp = *ts;
      e.payload = std::move(*payload);
      return va::Event(std::move(e));
    }
  }
  // Reached for an index that is not a Kind enumerator.
  return std::unexpected(WireError::Kind::Rejected);
}

// --- messages ----------------------------------------------------------------

Result<void> encode_body(WireWriter& w, const msg::AgentAnnounce& m) {
  w.write_text(m.uuid);
  encode_text_list(w, m.addresses);
  w.write_text(m.hostname);
  w.write_text(m.version);
  w.write_text(m.os_type);
  w.write_text(m.os_version);
  w.write_text(m.cpu_arch);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::ScheduleItem& m) {
  encode_item_id(w, m.id);
  encode_source_type(w, m.source_type);
  VA_TRY_VOID(encode_object(w, m.source_args));
  encode_i64_list(w, m.config_tree);
  w.write_varint_u32(m.run_interval_secs);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::TestSource& m) {
  encode_source_type(w, m.source_type);
  VA_TRY_VOID(encode_object(w, m.source_args));
  VA_TRY_VOID(encode_object(w, m.map));
  encode_i64_list(w, m.config_tree);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::UnscheduleItem& m) {
  encode_item_id(w, m.id);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::AddConfig& m) {
  w.write_i64(m.group_id);
  return encode_object(w, m.config);
}
Result<void> encode_body(WireWriter& w, const msg::Event& m) {
  return encode_event(w, m.event);
}
Result<void> encode_body(WireWriter& w, const msg::Events& m) {
  w.write_count(m.events.size());
  for (const auto& e : m.events) {
    // Checking before each event stops the encoding soon after the output passes the writer's
    // limit, instead of writing the whole list.
    if (!w.within_limit()) return std::unexpected(WireError::Kind::TooLarge);
    VA_TRY_VOID(encode_event(w, e));
  }
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::Error& m) {
  w.write_text(m.message);
  return {};
}
Result<void> encode_body(WireWriter&, const msg::Ping&) {
  return {};
}
Result<void> encode_body(WireWriter&, const msg::Pong&) {
  return {};
}
Result<void> encode_body(WireWriter&, const msg::Timeout&) {
  return {};
}
Result<void> encode_body(WireWriter&, const msg::Close&) {
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::GetLastRunAt& m) {
  encode_item_id(w, m.id);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::GetNextRunAt& m) {
  encode_item_id(w, m.id);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::DateTime& m) {
  return encode_date_time(w, m.at);
}
Result<void> encode_body(WireWriter& w, const msg::SetItemInterval& m) {
  encode_item_id(w, m.id);
  w.write_varint_u32(m.interval_secs);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::UpdateItemSource& m) {
  encode_item_id(w, m.id);
  encode_source_type(w, m.source_type);
  return encode_object(w, m.source_args);
}
Result<void> encode_body(WireWriter& w, const msg::ReduceItemInterval& m) {
  encode_item_id(w, m.id);
  w.write_varint_u32(m.interval_secs);
  return {};
}
Result<void> encode_body(WireWriter& w, const msg::ResetItemInterval& m) {
  encode_item_id(w, m.id);
  return {};
}

// The case numbers are the Message alternative indices, in the order of kMessageNames. Each case
// reads its fields in the order its encode_body overload writes them.
Result<Message> decode_body(WireReader& r, uint32_t index) {
  switch (index) {
    case 0: {
      // All seven texts are read before any field is set, so a failure partway returns before the
      // partly read message is used.
      msg::AgentAnnounce m;
      VA_TRY(uuid, decode_string(r));
      VA_TRY(addresses, decode_text_list(r));
      VA_TRY(hostname, decode_string(r));
      VA_TRY(version, decode_string(r));
      VA_TRY(os_type, decode_string(r));
      VA_TRY(os_version, decode_string(r));
      VA_TRY(cpu_arch, decode_string(r));
      m.uuid = std::move(*uuid);
      m.addresses = std::move(*addresses);
      m.hostname = std::move(*hostname);
      m.version = std::move(*version);
      m.os_type = std::move(*os_type);
      m.os_version = std::move(*os_version);
      m.cpu_arch = std::move(*cpu_arch);
      return m;
    }
    case 1: {
      VA_TRY(id, decode_item_id(r));
      VA_TRY(type, decode_source_type(r));
      VA_TRY(args, decode_object(r));
      VA_TRY(tree, decode_i64_list(r));
      VA_TRY(interval, r.read_varint_u32());
      return msg::ScheduleItem{*id, *type, std::move(*args), std::move(*tree), *interval};
    }
    case 2: {
      VA_TRY(type, decode_source_type(r));
      VA_TRY(args, decode_object(r));
      VA_TRY(map, decode_object(r));
      VA_TRY(tree, decode_i64_list(r));
      return msg::TestSource{*type, std::move(*args), std::move(*map), std::move(*tree)};
    }
    case 3: {
      VA_TRY(id, decode_item_id(r));
      return msg::UnscheduleItem{*id};
    }
    case 4: {
      VA_TRY(group, r.read_i64());
      VA_TRY(config, decode_object(r));
      return msg::AddConfig{*group, std::move(*config)};
    }
    case 5: {
      VA_TRY(event, decode_event(r));
      return msg::Event{std::move(*event)};
    }
    case 6: {
      VA_TRY(n, r.read_count());
      msg::Events m;
      // The reservation uses the same bounded estimate as the other counted lists, because the
      // event count comes from the input.
      m.events.reserve(reserve_for_count(*n, sizeof(va::Event), r.remaining(), 2));
      for (uint64_t i = 0; i < *n; ++i) {
        VA_TRY(event, decode_event(r));
        m.events.push_back(std::move(*event));
      }
      return m;
    }
    case 7: {
      VA_TRY(text, decode_string(r));
      return msg::Error{std::move(*text)};
    }
    // Ping, Pong, Timeout and Close have empty bodies, so nothing follows their index.
    case 8: return msg::Ping{};
    case 9: return msg::Pong{};
    case 10: return msg::Timeout{};
    case 11: {
      VA_TRY(id, decode_item_id(r));
      return msg::GetLastRunAt{*id};
    }
    case 12: {
      VA_TRY(id, decode_item_id(r));
      return msg::GetNextRunAt{*id};
    }
    case 13: {
      VA_TRY(at, decode_date_time(r));
      return msg::DateTime{*at};
    }
    case 14: {
      VA_TRY(id, decode_item_id(r));
      VA_TRY(interval, r.read_varint_u32());
      return msg::SetItemInterval{*id, *interval};
    }
    case 15: {
      VA_TRY(id, decode_item_id(r));
      VA_TRY(type, decode_source_type(r));
      VA_TRY(args, decode_object(r));
      return msg::UpdateItemSource{*id, *type, std::move(*args)};
    }
    case 16: {
      VA_TRY(id, decode_item_id(r));
      VA_TRY(interval, r.read_varint_u32());
      return msg::ReduceItemInterval{*id, *interval};
    }
    case 17: {
      VA_TRY(id, decode_item_id(r));
      return msg::ResetItemInterval{*id};
    }
    case 18: return msg::Close{};
    default: return std::unexpected(WireError::Kind::Rejected);
  }
}

}  // namespace

std::string_view message_name(std::size_t index) {
  // An index at or past kMessageCount gives "Unknown" instead of reading outside the table.
  return index < kMessageCount ? kMessageNames[index] : std::string_view("Unknown");
}
std::string_view message_name(const Message& message) {
  return message_name(message.index());
}

void encode_item_id(WireWriter& w, const ItemId& id) {
  // decode_item_id reads an i64 after indices 1 to 3 and none after 0, so has_id() must be false
  // exactly for index 0.
  w.write_index(id.index());
  if (id.has_id()) w.write_i64(id.id);
}

Result<ItemId> decode_item_id(WireReader& r) {
  VA_TRY(index, r.read_index());
  if (*index == 0) return ItemId::none();
  // Index 0 has already returned; only 1 to 3 carry an id.
  if (*index > 3) return std::unexpected(WireError::Kind::Rejected);
  VA_TRY(id, r.read_i64());
  return ItemId{static_cast<ItemId::Kind>(*index), *id};
}

void encode_source_type(WireWriter& w, SourceType type) {
  // decode_source_type rejects any index that source_type_from_index does not map back.
  w.write_index(static_cast<uint32_t>(source_type_index(type)));
}

Result<SourceType> decode_source_type(WireReader& r) {
  VA_TRY(index, r.read_index());
  auto type = source_type_from_index(*index);
  if (!type) return std::unexpected(WireError::Kind::Rejected);
  return *type;
}

Result<void> encode_event(WireWriter& w, const va::Event& event) {
  w.write_index(event.index());
  return std::visit([&](const auto& e) { return encode_event_body(w, e); }, event.data());
}

Result<va::Event> decode_event(WireReader& r) {
  VA_TRY(index, r.read_index());
  // Indices 0 to 10 are the eleven kinds that decode_event_body has cases for; anything higher is
  // rejected before the switch.
  if (*index > 10) return std::unexpected(WireError::Kind::Rejected);
  return decode_event_body(r, *index);
}

Result<void> encode_packet(WireWriter& w, const Packet& packet) {
  // Layout: the option marker, the varint request id only when present, the message index, then
  // the body.
  w.write_option(packet.id.has_value());
  if (packet.id) w.write_varint_u64(*packet.id);
  w.write_index(static_cast<uint32_t>(packet.payload.index()));
  VA_TRY_VOID(std::visit([&](const auto& m) { return encode_body(w, m); }, packet.payload));
  // This final check catches a body that passed the writer's limit even when no inner step
  // reported TooLarge.
  if (!w.within_limit()) return std::unexpected(WireError::Kind::TooLarge);
  return {};
}

Result<Bytes> encode_packet(const Packet& packet) {
  // The writer is limited to one frame's payload, so a successful result always fits in a frame.
  auto w = WireWriter::limited(kMaxFrameLength, 64);
  VA_TRY_VOID(encode_packet(w, packet));
  return w.take();
}

PacketSize measure_packet(const Packet& packet) {
  auto w = WireWriter::counting(kMaxMeasuredWrites);
  (void)encode_packet(w, packet);
  return PacketSize{w.size(), !w.exceeded()};
}

std::string PacketSize::text() const {
  // For example, "9437232 bytes" when exact, or "at least 9437232 bytes" when the count stopped
  // early.
  return exact ? fmt::format("{} bytes", bytes) : fmt::format("at least {} bytes", bytes);
}

// Reads the id marker and the varint id, then the message index and the body. A failure at any
// step is returned unchanged.
Result<Packet> decode_packet(std::span<const uint8_t> bytes) {
  WireReader r(bytes);
  Packet packet;
  VA_TRY(has_id, r.read_option());
  if (*has_id) {
    VA_TRY(id, r.read_varint_u64());
    packet.id = *id;
  }
  VA_TRY(index, r.read_index());
  VA_TRY(message, decode_body(r, *index));
  packet.payload = std::move(*message);
  return packet;
}

Result<Packet> decode_packet(std::string_view bytes) {
  // The characters are reinterpreted as bytes in place, with no copy.
  return decode_packet(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace va::wire
