/*
 * Reads, renders and formats the Snmp kind's data. from_args turns an item's argument object into
 * SnmpArgs, and render fills its templates from the item's variables. set_state keeps the
 * remembered dynamic row index. read_snmp_config and snmp_options turn the run's variables into
 * client options. Numeric settings are narrowed by keeping their low bits, and unknown version
 * names fall back to V1.
 */
#include "collector/src/kinds/snmp/args.hpp"

#include <fmt/format.h>

#include "core/src/log/log.hpp"
#include "core/src/value/debug_quote.hpp"
#include "core/src/vars/render.hpp"

namespace va {

namespace {

// The match is exact and case-sensitive, so "get" or "WALK" is not a request type; any other name
// yields nullopt.
std::optional<SnmpRequestType> request_type_from_name(std::string_view name) {
  if (name == "Get") return SnmpRequestType::Get;
  if (name == "GetBulk") return SnmpRequestType::GetBulk;
  if (name == "GetDynamic") return SnmpRequestType::GetDynamic;
  if (name == "Walk") return SnmpRequestType::Walk;
  return std::nullopt;
}

}  // namespace

std::expected<SnmpArgs, FieldError> SnmpArgs::from_args(Object source_args) {
  SnmpArgs a;
  // Only the request type and a text "version" can fail the read; every other field is taken as
  // given or left empty.
  auto type = enum_arg<SnmpRequestType>(source_args, "request_type", request_type_from_name,
                                        {SnmpRequestType::Get, SnmpRequestType::Get});
  if (!type) return std::unexpected(type.error());
  a.request_type = *type;
  a.oid = template_arg_or_empty(source_args, "oid");
  a.walk_oids = pairs_arg(source_args, "walk_oids");
  a.oids = template_list_arg(source_args, "oids");
  a.index_oid = template_arg(source_args, "index_oid");
  a.match_string = template_arg(source_args, "match_string");
  a.discover_ip_ranges = template_list_arg(source_args, "discover_ip_ranges");
  a.port = int_arg<uint16_t>(source_args, "port");
  a.community = text_arg(source_args, "community");
  // Only a text names a version, and it must be one of the three names.
  if (auto name = arg_value(source_args, "version").as_str()) {
    a.version = snmp::version_from_name(*name);
    if (!a.version) return std::unexpected(FieldError::enum_parse());
  }
  return a;
}

SnmpArgs SnmpArgs::render(const VarScope& scope) const {
  // Only the template-bearing fields are rendered; port, community, version and the dynamic index
  // are copied unchanged.
  SnmpArgs r = *this;
  r.oid = va::render(oid, scope);
  r.walk_oids = va::render(walk_oids, scope);
  r.oids = va::render(oids, scope);
  r.index_oid = va::render(index_oid, scope);
  r.match_string = va::render(match_string, scope);
  r.discover_ip_ranges = va::render(discover_ip_ranges, scope);
  return r;
}

void SnmpArgs::set_state(const Value& state) {
  log::trace("source.snmp", "set_state: {}", state.debug());
  if (auto i = state.as_i64()) {
    // The low 32 bits are reinterpreted as signed. For example, 4294967295 becomes -1, and
    // dynamic_get's cast back to uint32 restores 4294967295.
    dynamic_index = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*i)));
  } else {
    dynamic_index.reset();
  }
}

Text SnmpConfig::effective_community() const {
  return community ? *community : Text(snmp::kDefaultCommunity);
}

std::expected<SnmpConfig, FieldError> read_snmp_config(const VarScope& scope) {
  SnmpConfig c;
  if (const Text* host = scope.get_string("net.address")) c.host = *host;
  // The value is narrowed to its low 16 bits, so 65697 becomes port 161.
  if (auto port = scope.get_integer("snmp.port"))
    c.port = static_cast<uint16_t>(static_cast<uint64_t>(*port));
  if (auto timeout = scope.get_integer("snmp.timeout")) c.timeout = static_cast<uint64_t>(*timeout);
  if (const Text* community = scope.get_string("snmp.community")) c.community = *community;
  if (auto bulk = scope.get_integer("snmp.max_bulk_items")) {
    c.max_bulk_items = static_cast<uint16_t>(static_cast<uint64_t>(*bulk));
  }
  // A present "snmp._version" that is not a text fails the whole read. A text naming no known
  // version falls back to V1.
  if (const Value* name = scope.get("snmp._version")) {
    auto text = name->as_str();
    if (!text) {
      report_bad_arg_type("snmp._version");
      return std::unexpected(FieldError::bad_field_type());
    }
    c.version_name = snmp::version_from_name(*text).value_or(snmp::SnmpVersion::V1);
  }
  if (auto version = scope.get_integer("snmp.version")) {
    // Only the low 16 bits are kept, read as signed; only 2 and 3 select anything but V1 in
    // snmp_options.
    c.version = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(*version)));
  }
  return c;
}

std::string snmp_config_debug(const SnmpConfig& c) {
  std::string host;
  // The host is quoted the way debug output quotes text; the community is only ever shown as
  // present or absent.
  write_debug_quoted(host, c.host.view());
  return fmt::format(
      "Config {{ host: {}, port: {}, timeout: {}s, community: {}, max_bulk_items: {}, _version: {}, version: "
      "{} }}",
      host, c.port, c.timeout, c.community ? "Some(<hidden>)" : "None",
      c.max_bulk_items ? fmt::format("Some({})", *c.max_bulk_items) : "None",
      snmp::version_name(c.version_name), c.version);
}

snmp::SnmpOptions snmp_options(const SnmpConfig& c) {
  snmp::SnmpOptions o;
  o.address = c.host;
  o.snmp_port = c.port;
  o.snmp_community = c.effective_community();
  // The timeout is narrowed to 16 bits for the client; the run's own deadline is derived from the
  // full 64-bit value in run_snmp.
  o.snmp_timeout = static_cast<uint16_t>(c.timeout);
  o.snmp_max_bulk_items = c.max_bulk_items;
  // Any number other than 2 or 3, including 0, 1 and negative values, selects V1.
  o.snmp_version = c.version == 3   ? snmp::SnmpVersion::V3
                   : c.version == 2 ? snmp::SnmpVersion::V2c
                                    : snmp::SnmpVersion::V1;
  // Each request is retried three times at a fixed pace; the deadline set in collect_snmp still
  // bounds the whole run.
  o.snmp_retry_count = 3;
  o.snmp_exponential_backoff = false;
  return o;
}

std::string SnmpSourceError::display() const {
  switch (kind_) {
    case Kind::BadOid: return "Bad OID";
    case Kind::RequestFailed:
      // With no request error stored, only the prefix is shown.
      return "SNMP request error: " + (request_ ? request_->display() : std::string());
    case Kind::NoOidInResponse: return "No OID in response";
    case Kind::NoIndexOidInResponse: return "No index OID in response";
    case Kind::DynamicIndexMismatch: return "Dynamic index mismatch";
    case Kind::DynamicOidNotFound: return "Failed to find dynamic OID";
    case Kind::DynamicOidNotFoundFor: return "Dynamic OID not found for string '" + text_ + "'";
    case Kind::MissingDynamicArguments: return "Missing required arguments index_oid and match_string";
  }
  // Reached only for a kind_ value outside the enumerators.
  return {};
}

}  // namespace va
