/*
 * Implements the option helpers: version names both ways, OID text parsing and formatting, and the
 * conversion of codec values into `Value`. Replies of v1/v2c and of v3 both pass through that
 * conversion, so every version yields the same value types. The conversion recurses into SEQUENCE
 * values under a depth bound.
 */
#include "snmp/src/client/options.hpp"

#include <charconv>

namespace va::snmp {

std::string_view version_name(SnmpVersion v) {
  switch (v) {
    case SnmpVersion::V1: return "V1";
    case SnmpVersion::V2c: return "V2c";
    case SnmpVersion::V3: return "V3";
  }
  // Reached only for a version value outside the enumeration.
  return "V1";
}

std::optional<SnmpVersion> version_from_name(std::string_view name) {
  if (name == "V1") return SnmpVersion::V1;
  if (name == "V2c") return SnmpVersion::V2c;
  if (name == "V3") return SnmpVersion::V3;
  return std::nullopt;
}

// Pieces that are empty, negative, non-numeric, have trailing characters or are above 4294967295
// are dropped rather than failing the parse. For example, "1.3.x.6" gives {1, 3, 6}, "+1.3" gives
// {1, 3}, and "1" or "a.b" gives nothing.
std::optional<Oid> parse_oid(std::string_view text) {
  Oid arcs;
  while (true) {
    const std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (!piece.empty() && piece[0] >= '0' && piece[0] <= '9') {
      uint32_t arc = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), arc);
      if (ec == std::errc() && end == piece.data() + piece.size()) arcs.push_back(arc);
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (arcs.size() < 2) return std::nullopt;
  return arcs;
}

std::string format_oid(std::span<const uint32_t> arcs) {
  std::string out;
  // Four characters per arc is only an estimate; the string grows past it as needed.
  out.reserve(arcs.size() * 4);
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i) out.push_back('.');
    // Sixteen characters hold any 32-bit decimal, which has at most ten digits.
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, arcs[i]);
    out.append(buf, end);
  }
  return out;
}

std::vector<std::string> format_oid_list(const std::vector<Oid>& oids) {
  std::vector<std::string> out;
  out.reserve(oids.size());
  for (const auto& oid : oids) out.push_back(format_oid(oid));
  return out;
}

namespace {

constexpr int kMaxSequenceDepth = 32;

Value convert(const SnmpValue& v, OctetForm octets, int depth) {
  using T = SnmpValue::Type;
  switch (v.type) {
    case T::Integer: return Value::from_i64(v.integer);
    case T::Counter32:
    case T::Unsigned32:
    // A 32-bit unsigned value always fits in a signed 64-bit Integer.
    case T::Timeticks: return Value::from_i64(static_cast<int64_t>(v.unsigned_value));
    case T::Counter64:
      // A Counter64 of 2^63 and above becomes a Float, which may round: 2^64 - 1 reads as 2^64.
      if (v.unsigned_value > static_cast<uint64_t>(INT64_MAX)) {
        return Value::from_f64(static_cast<double>(v.unsigned_value));
      }
      return Value::from_i64(static_cast<int64_t>(v.unsigned_value));
    case T::OctetString:
      if (octets == OctetForm::Text) {
        return Value::from_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
      }
      return Value::from_bytes(v.bytes);
    case T::ObjectIdentifier: return Value::from_string(oid_display(OidBytes{v.bytes}));
    case T::IpAddress:
      // Any length other than four bytes reads as Null rather than as a partial address.
      if (v.bytes.size() != 4) return Value::null();
      return Value::from_string(std::to_string(v.bytes[0]) + "." + std::to_string(v.bytes[1]) + "." +
                                std::to_string(v.bytes[2]) + "." + std::to_string(v.bytes[3]));
    case T::Sequence: {
      // At depth 32 the sequence itself becomes Null, so deep nesting cannot recurse without
      // bound.
      if (depth >= kMaxSequenceDepth) return Value::null();
      Array items;
      // Copied because `v` is const and reading advances the reader.
      BerValueReader inner = v.inner;
      while (auto item = inner.next_value()) items.push_back(convert(*item, octets, depth + 1));
      return Value::from_vec(std::move(items));
    }
    default: return Value::null();
  }
}

}  // namespace

Value snmp_value_to_value(const SnmpValue& value, OctetForm octets) {
  return convert(value, octets, 0);
}

std::string varbinds_debug(const std::vector<VarBind>& varbinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < varbinds.size(); ++i) {
    if (i) out += ", ";
    out += "(" + format_oid(varbinds[i].oid) + ", ";
    switch (varbinds[i].exception) {
      case VarBindException::NoSuchObject: out += "noSuchObject"; break;
      case VarBindException::NoSuchInstance: out += "noSuchInstance"; break;
      case VarBindException::EndOfMibView: out += "endOfMibView"; break;
      case VarBindException::None: out += varbinds[i].value.debug(); break;
    }
    out += ")";
  }
  return out + "]";
}

}  // namespace va::snmp
