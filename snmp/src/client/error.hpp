// `snmp::Error`: the error of every SNMP client operation, with its display
// texts ("SNMP timeout", "SNMP protocol error: RequestIdMismatch", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "snmp/src/ber/ber.hpp"

namespace va::snmp {

class Error {
 public:
  enum class Kind : uint8_t {
    InvalidOidError = 0,
    IoError,
    SnmpMessageEncodeError,
    SnmpMessageDecodeError,
    OidNotInResponseError,
    SecurityError,
    SnmpProtocolError,
    DnsError,
    Timeout,
    ChannelError,
    OperationNotSupportedForV3,
    NoIPV6SocketAtIndex,
    // The agent answered with a non-zero error-status (noSuchName, tooBig,
    // genErr, ...): a failure, never data.
    ErrorStatus,
    // A walk's var-binds passed the limit of what one walk keeps.
    WalkTooLarge,
  };

  static Error invalid_oid() { return Error(Kind::InvalidOidError); }
  static Error io(std::string source) { return Error(Kind::IoError, std::move(source)); }
  static Error encode(std::string source) { return Error(Kind::SnmpMessageEncodeError, std::move(source)); }
  static Error decode(std::string source) { return Error(Kind::SnmpMessageDecodeError, std::move(source)); }
  static Error oid_not_in_response() { return Error(Kind::OidNotInResponseError); }
  static Error security(std::string source) { return Error(Kind::SecurityError, std::move(source)); }
  static Error protocol(SnmpError code);
  // `source` is the resolver error's display text.
  static Error dns(std::string source) { return Error(Kind::DnsError, std::move(source)); }
  static Error timeout() { return Error(Kind::Timeout); }
  static Error channel() { return Error(Kind::ChannelError); }
  static Error not_supported_for_v3() { return Error(Kind::OperationNotSupportedForV3); }
  static Error no_ipv6_socket() { return Error(Kind::NoIPV6SocketAtIndex); }
  static Error error_status(uint32_t status, uint32_t index);
  static Error walk_too_large(std::size_t limit) { return Error(Kind::WalkTooLarge, std::to_string(limit)); }

  Kind kind() const { return kind_; }
  // The codec error of SnmpProtocolError.
  std::optional<SnmpError> protocol_error() const { return protocol_; }
  // The error-status and error-index of ErrorStatus.
  uint32_t status() const { return status_; }
  uint32_t index() const { return index_; }
  // The source's text of the members that carry one.
  const std::string& source() const { return source_; }

  std::string display() const;
  // The member's name, with its source for the members that carry one.
  std::string debug() const;

  friend bool operator==(const Error& a, const Error& b) = default;

 private:
  explicit Error(Kind kind, std::string source = {}) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  std::string source_;
  std::optional<SnmpError> protocol_;
  uint32_t status_ = 0;
  uint32_t index_ = 0;
};

// noSuchName is error-status 2: what a version 1 agent answers past the end
// of its MIB.
inline constexpr uint32_t kNoSuchName = 2;

// "noSuchName" for 2, ...; the number for codes past the known ones.
std::string error_status_name(uint32_t status);

}  // namespace va::snmp
