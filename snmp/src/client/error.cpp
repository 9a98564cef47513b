/*
 * Builds the SNMP client's error values and turns them into text. `display` gives the message
 * shown to users, and `debug` gives the kind's name with its payload. Both switch on the kind, and
 * a kind that carries a source text, a protocol code or an error-status adds it to the text.
 */
#include "snmp/src/client/error.hpp"

#include <array>

namespace va::snmp {

// The only factory of SnmpProtocolError, and the only place that sets the protocol code that
// display and debug print.
Error Error::protocol(SnmpError code) {
  Error e(Kind::SnmpProtocolError);
  e.protocol_ = code;
  return e;
}

Error Error::error_status(uint32_t status, uint32_t index) {
  Error e(Kind::ErrorStatus);
  e.status_ = status;
  e.index_ = index;
  return e;
}

// The names of error-status 0 to 18 in protocol order, indexed by the status itself.
std::string error_status_name(uint32_t status) {
  static constexpr std::array<std::string_view, 19> kNames = {
      "noError",
      "tooBig",
      "noSuchName",
      "badValue",
      "readOnly",
      "genErr",
      "noAccess",
      "wrongType",
      "wrongLength",
      "wrongEncoding",
      "wrongValue",
      "noCreation",
      "inconsistentValue",
      "resourceUnavailable",
      "commitFailed",
      "undoFailed",
      "authorizationError",
      "notWritable",
      "inconsistentName",
  };
  // Status 2 gives "noSuchName"; status 25 is past the table and gives "25".
  if (status < kNames.size()) return std::string(kNames[status]);
  return std::to_string(status);
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::InvalidOidError: return "Invalid OID";
    case Kind::IoError: return "I/O error: " + source_;
    case Kind::SnmpMessageEncodeError: return "SNMP message encode error: " + source_;
    case Kind::SnmpMessageDecodeError: return "SNMP message decode error: " + source_;
    case Kind::OidNotInResponseError: return "OID not in response";
    case Kind::SecurityError: return "SNMP security error: " + source_;
    case Kind::SnmpProtocolError:
      // `protocol` always sets the code for this kind; the AsnParseError fallback only keeps
      // access to the optional total.
      return "SNMP protocol error: " +
             std::string(snmp_error_name(protocol_.value_or(SnmpError::AsnParseError)));
    case Kind::DnsError: return "DNS error: " + source_;
    case Kind::Timeout: return "SNMP timeout";
    case Kind::ChannelError: return "Error receiving on channel";
    case Kind::OperationNotSupportedForV3: return "This operation is not supported for protocol v3";
    case Kind::NoIPV6SocketAtIndex: return "No IPv6 UDP socket available at index";
    case Kind::ErrorStatus:
      return "SNMP error status: " + error_status_name(status_) + " (index " + std::to_string(index_) + ")";
    case Kind::WalkTooLarge: return "SNMP walk exceeds the limit of " + source_ + " bytes";
  }
  // Reached only for a kind value outside the enumeration, and gives the empty text.
  return {};
}

std::string Error::debug() const {
  // Indexed by the kind's numeric value, so the names must stay in the enumeration's order, one
  // per kind.
  static constexpr std::array<std::string_view, 14> kNames = {
      "InvalidOidError",
      "IoError",
      "SnmpMessageEncodeError",
      "SnmpMessageDecodeError",
      "OidNotInResponseError",
      "SecurityError",
      "SnmpProtocolError",
      "DnsError",
      "Timeout",
      "ChannelError",
      "OperationNotSupportedForV3",
      "NoIPV6SocketAtIndex",
      "ErrorStatus",
      "WalkTooLarge",
  };
  std::string out(kNames[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::IoError:
    case Kind::SnmpMessageEncodeError:
    case Kind::SnmpMessageDecodeError:
    case Kind::SecurityError:
    case Kind::DnsError:
    // For WalkTooLarge the source is the limit in decimal, e.g. "WalkTooLarge { source: 16777216
    // }".
    case Kind::WalkTooLarge: return out + " { source: " + source_ + " }";
    case Kind::SnmpProtocolError:
      return out +
             " { source: " + std::string(snmp_error_name(protocol_.value_or(SnmpError::AsnParseError))) +
             " }";
    case Kind::ErrorStatus:
      return out + " { status: " + std::to_string(status_) + ", index: " + std::to_string(index_) + " }";
    default: return out;
  }
}

}  // namespace va::snmp
