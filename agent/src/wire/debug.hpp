// Diagnostic (debug) forms of packets, messages and events for log records,
// and their masked variant.
//
// The plain form follows the records: Packet { id: Some(7), payload: Ping },
// ScheduleItem { id: Item(42), source_type: Snmp, source_args: {}, ... },
// SetItemInterval(Item(42), 300), Event(Skip(Item(5))); texts are quoted
// with escapes, values, expressions and item ids print in their own forms.
//
// The masked form is what every log record uses: it prints *** in place of
// anything that may be a secret, at any depth:
//  - the value of a map entry whose key contains "password", "community",
//    "secret", "token" or "passphrase" (letters in any case), or whose key is
//    a header name that carries credentials (Authorization,
//    Proxy-Authorization, Cookie);
//  - the second element of a two-element array whose first element is such a
//    header name (header lists are arrays of name/value pairs);
//  - the value a SetSourceArgs event writes under such a key;
//  - the user-info part of a URL inside any text ("http://***@host/").
// Only the text for the log changes; what is sent or stored is untouched.
#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>

#include "agent/src/wire/packet.hpp"
#include "core/src/value/value.hpp"

namespace va::wire {

enum class DebugMode { Plain, Masked };

std::string debug(const Packet& packet, DebugMode mode = DebugMode::Masked);
std::string debug(const Message& message, DebugMode mode = DebugMode::Masked);
std::string debug(const va::Event& event, DebugMode mode = DebugMode::Masked);
// A Value in its own debug form, masked.
std::string masked_debug(const Value& value);
// A map of arguments or a configuration group as {"key": Value, ...}, masked.
std::string masked_debug(const Object& map);

// Whether a map key names something secret (see above).
bool is_secret_key(std::string_view key);
// Whether a header name carries credentials (Authorization, Proxy-Authorization, Cookie).
bool is_secret_header(std::string_view name);
// `text` with the user-info of every URL in it replaced by ***.
std::string mask_url_userinfo(std::string_view text);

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
