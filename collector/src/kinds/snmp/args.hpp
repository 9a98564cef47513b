// The Snmp kind's argument record (`SnmpArgs`) with its reader, render and
// item state (the dynamic row index), the settings of one run
// (`SnmpConfig`, read from "net.address" and the "snmp." variables) and the
// error of one collection (`SnmpSourceError`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/args.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"
#include "snmp/src/client/error.hpp"
#include "snmp/src/client/options.hpp"

namespace va {

enum class SnmpRequestType : uint8_t { Get = 0, GetBulk, GetDynamic, Walk };

struct SnmpArgs {
  SnmpRequestType request_type = SnmpRequestType::Get;
  StringWithVars oid;
  std::optional<std::vector<TemplatePair>> walk_oids;  // (column name, OID)
  std::optional<std::vector<StringWithVars>> oids;
  std::optional<StringWithVars> index_oid;
  std::optional<StringWithVars> match_string;
  std::optional<std::vector<StringWithVars>> discover_ip_ranges;
  // Read and kept, but the settings decide what is sent.
  std::optional<uint16_t> port;
  std::optional<Text> community;
  std::optional<snmp::SnmpVersion> version;
  // The item's remembered row index; set only through set_state.
  std::optional<int32_t> dynamic_index;

  static std::expected<SnmpArgs, FieldError> from_args(Object source_args);
  SnmpArgs render(const VarScope& scope) const;
  // An Integer state becomes the row index (its low 32 bits); any other
  // state clears it.
  void set_state(const Value& state);
};

// The settings of one run.
struct SnmpConfig {
  Text host;                               // "net.address"
  uint16_t port = 161;                     // "snmp.port"
  uint64_t timeout = 5;                    // "snmp.timeout", whole seconds
  std::optional<Text> community;           // "snmp.community"; absent: snmp::kDefaultCommunity
  std::optional<uint16_t> max_bulk_items;  // "snmp.max_bulk_items"
  snmp::SnmpVersion version_name = snmp::SnmpVersion::V1;  // "snmp._version", shown only
  int16_t version = 0;                                     // "snmp.version": 2 is v2c, 3 is v3

  // The community the requests carry: the setting, else its default.
  Text effective_community() const;
};

std::expected<SnmpConfig, FieldError> read_snmp_config(const VarScope& scope);
// "Config { host: ..., community: Some(<hidden>), ... }": never the community.
std::string snmp_config_debug(const SnmpConfig& config);

// The client options of every request of a run.
snmp::SnmpOptions snmp_options(const SnmpConfig& config);

class SnmpSourceError {
 public:
  enum class Kind : uint8_t {
    BadOid = 0,
    RequestFailed,
    NoOidInResponse,
    NoIndexOidInResponse,
    DynamicIndexMismatch,
    DynamicOidNotFound,
    DynamicOidNotFoundFor,
    MissingDynamicArguments,
  };

  static SnmpSourceError bad_oid() { return SnmpSourceError(Kind::BadOid); }
  static SnmpSourceError request(snmp::Error e) {
    SnmpSourceError out(Kind::RequestFailed);
    out.request_ = std::move(e);
    return out;
  }
  static SnmpSourceError no_oid() { return SnmpSourceError(Kind::NoOidInResponse); }
  static SnmpSourceError no_index_oid() { return SnmpSourceError(Kind::NoIndexOidInResponse); }
  static SnmpSourceError mismatch() { return SnmpSourceError(Kind::DynamicIndexMismatch); }
  static SnmpSourceError not_found() { return SnmpSourceError(Kind::DynamicOidNotFound); }
  static SnmpSourceError not_found_for(std::string text) {
    SnmpSourceError out(Kind::DynamicOidNotFoundFor);
    out.text_ = std::move(text);
    return out;
  }
  static SnmpSourceError missing_dynamic_arguments() {
    return SnmpSourceError(Kind::MissingDynamicArguments);
  }

  Kind kind() const { return kind_; }
  const std::optional<snmp::Error>& request_error() const { return request_; }
  std::string display() const;

 private:
  explicit SnmpSourceError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<snmp::Error> request_;
  std::string text_;
};

}  // namespace va
