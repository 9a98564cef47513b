// The options of one SNMP request (`SnmpOptions`), OID texts (`parse_oid`,
// `format_oid`), the var-binds a query returns and the conversion of the
// codec's values into the shared `Value`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/value/value.hpp"
#include "snmp/src/ber/ber.hpp"

namespace va::snmp {

enum class SnmpVersion : uint8_t { V1 = 0, V2c, V3 };
enum class SecurityLevel : uint8_t { NoAuthNoPriv = 0, AuthNoPriv, AuthPriv };
enum class AuthProtocol : uint8_t { MD5 = 0, SHA1 };
enum class PrivProtocol : uint8_t { DES = 0, AES };

// "V1", "V2c", "V3".
std::string_view version_name(SnmpVersion v);
// The exact names above; nothing for any other text.
std::optional<SnmpVersion> version_from_name(std::string_view name);

// The community sent when none is configured: the default of the settings
// that carry a community ("snmp.community" and the scripts' options), so that
// a deployment can replace it like any other setting.
inline constexpr std::string_view kDefaultCommunity = "vorlak";

struct SnmpOptions {
  Text address;
  SnmpVersion snmp_version = SnmpVersion::V1;
  uint16_t snmp_port = 161;
  Text snmp_community{kDefaultCommunity};
  uint16_t snmp_timeout = 10;  // seconds per attempt when back-off is off
  std::optional<uint16_t> snmp_max_bulk_items;
  uint64_t snmp_retry_count = 3;
  bool snmp_exponential_backoff = false;
  std::optional<SecurityLevel> snmp_security_level;
  std::optional<AuthProtocol> snmp_auth_protocol;
  std::optional<Text> snmp_auth_user;
  std::optional<Text> snmp_auth_password;
  std::optional<PrivProtocol> snmp_priv_protocol;
  std::optional<Text> snmp_priv_password;
  // The end of the run that sends the request, when it has one: the attempts
  // share the time left, so that the retries still fit before it.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  const Text& community() const { return snmp_community; }
};

using Oid = std::vector<uint32_t>;

// Splits at "." and keeps each piece that is an unsigned 32-bit decimal
// number (one leading "+" allowed); other pieces are skipped. Fewer than two
// arcs give nothing.
std::optional<Oid> parse_oid(std::string_view text);
// Dotted decimal, no leading dot; no arcs give the empty text.
std::string format_oid(std::span<const uint32_t> arcs);
std::vector<std::string> format_oid_list(const std::vector<Oid>& oids);

// One variable binding of an answer. An exception value (noSuchObject,
// noSuchInstance, endOfMibView) has the value Null and says which it was.
struct VarBind {
  Oid oid;
  Value value;
  VarBindException exception = VarBindException::None;
};

// How an OCTET STRING is handed on: as Bytes (versions 1 and 2c) or as
// UTF-8 text with each invalid sequence replaced by U+FFFD (version 3).
enum class OctetForm : uint8_t { Bytes, Text };

// The one conversion of var-bind values, for every version: INTEGER and the
// unsigned types to Integer (a Counter64 above the signed range to Float),
// OCTET STRING as `octets` says, OBJECT IDENTIFIER and IpAddress to dotted
// text, SEQUENCE to an Array of its values (nested at most 32 deep; deeper
// ones read as Null), everything else to Null.
Value snmp_value_to_value(const SnmpValue& value, OctetForm octets = OctetForm::Bytes);

// The debug text of a var-bind list for trace records, e.g.
// [(1.3.6.1.2.1.1.5.0, String("host"))].
std::string varbinds_debug(const std::vector<VarBind>& varbinds);

}  // namespace va::snmp
