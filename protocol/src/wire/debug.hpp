// Diagnostic (debug) forms of packets, messages and events for log records,
// and their masked variant.
//
// The plain form follows the records: Packet { id: Some(7), payload: Ping },
// ScheduleItem { id: Item(42), source_type: Snmp, source_args: {}, ... },
// SetItemInterval(Item(42), 300), Event(Skip(Item(5))); texts are quoted
// with escapes, values, expressions and item ids print in their own forms.
//
// The masked form is what every log record uses: anything that may be a
// secret prints as *** at any depth (the rule is in core/src/mask), and a
// text longer than 1 KiB prints as its start and its length
// ("xxx"... (9437184 bytes)). Events inside packets print through the one
// event printer (collector/src/events/event_debug.hpp).
#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>

#include "collector/src/events/event_debug.hpp"
#include "core/src/mask/mask.hpp"
#include "core/src/value/value.hpp"
#include "protocol/src/wire/packet.hpp"

namespace va::wire {

// The masking rule and writer live in core; these names stay reachable here.
using va::DebugMode;
using va::is_secret_header;
using va::is_secret_key;
using va::mask_url_userinfo;
using va::masked_debug;

std::string debug(const Packet& packet, DebugMode mode = DebugMode::Masked);
std::string debug(const Message& message, DebugMode mode = DebugMode::Masked);
std::string debug(const va::Event& event, DebugMode mode = DebugMode::Masked);

// Text in double quotes with backslash escapes (\" \\ \t \n \r \0, \u{..}
// for other control characters).
void write_quoted(std::string& out, std::string_view text);

}  // namespace va::wire

// "{}" of a packet or a message is its masked diagnostic form, so a log
// record cannot print a secret by accident.
template <>
struct fmt::formatter<va::wire::Packet> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const va::wire::Packet& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(va::wire::debug(p), ctx);
  }
};
template <>
struct fmt::formatter<va::wire::Message> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const va::wire::Message& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(va::wire::debug(m), ctx);
  }
};
