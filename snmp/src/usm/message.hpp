// SNMPv3 messages under the user-based security model: the message record,
// its encoding (with the scoped PDU encrypted and the whole signed when the
// security state holds keys) and the checked decoding of received messages
// (HMAC, time window, decryption). Free of I/O, so the fuzz target reads
// datagrams exactly as the client does.
//
// `SecurityState` is what one operation knows of one user towards one
// authoritative engine: the engine id, boots and time with the instant they
// were learned, the localised keys, the privacy salt counter and the next
// msgID and request-id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "snmp/src/ber/ber.hpp"
#include "snmp/src/usm/crypto.hpp"

namespace va::snmp::usm {

using Clock = std::chrono::steady_clock;
using Oid64 = std::vector<uint64_t>;

inline constexpr int32_t kMaxMessageSize = 65507;
inline constexpr uint8_t kFlagAuth = 1;
inline constexpr uint8_t kFlagPriv = 2;
inline constexpr uint8_t kFlagReportable = 4;
inline constexpr int32_t kUsmSecurityModel = 3;
inline constexpr int32_t kTimeWindow = 150;

struct UsmParams {
  Octets engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  Octets user_name;
  Octets auth_params;
  Octets priv_params;
};

// One var-bind to send: the OID and its encoded value (the NULL of every
// request; the test agents answer with other values).
struct RequestVarBind {
  Oid64 oid;
  Octets value{tag::kNull, 0};
};

// The message to encode.
struct OutgoingMessage {
  int32_t msg_id = 0;
  uint8_t flags = kFlagReportable;
  Octets context_engine_id;
  uint8_t pdu_tag = tag::kGetRequest;
  int32_t request_id = 0;
  int32_t error_status = 0;  // 0 in every request
  int32_t error_index = 0;
  std::vector<RequestVarBind> varbinds;
};

// One var-bind of a received PDU, owned.
struct ReceivedVarBind {
  Oid64 oid;
  uint8_t tag = 0;
  int64_t integer = 0;          // INTEGER
  uint64_t unsigned_value = 0;  // Counter32, Gauge32, TimeTicks, Counter64
  Octets bytes;                 // OCTET STRING, Opaque, IpAddress, OBJECT IDENTIFIER content
  Oid64 oid_value;              // OBJECT IDENTIFIER
};

struct ReceivedMessage {
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  int32_t security_model = 0;
  UsmParams usm;
  // The scoped PDU as it came when it could not be decrypted here (the state
  // has no privacy key); the fields below are then empty.
  std::optional<Octets> encrypted_pdu;
  Octets context_engine_id;
  Octets context_name;
  uint8_t pdu_tag = 0;
  int32_t request_id = 0;
  int64_t error_status = 0;
  int64_t error_index = 0;
  std::vector<ReceivedVarBind> varbinds;
  // The message's HMAC was checked against the state's authentication key.
  bool authenticated = false;
};

struct SecurityState {
  Digest digest = Digest::SHA1;
  Cipher cipher = Cipher::DES;
  Octets user_name;
  Octets engine_id;
  std::optional<Octets> auth_key;
  std::optional<Octets> priv_key;
  uint64_t salt = 0;  // 32-bit wide for DES, 64 for AES
  int32_t boots = 0;
  int32_t time = 0;
  Clock::time_point synced = Clock::now();
  int32_t next_msg_id = 0;
  int32_t next_request_id = 0;

  // The stored engine time plus the whole seconds since `synced`, wrapping.
  int32_t time_estimate(Clock::time_point now = Clock::now()) const;
};

// A message with the next msgID and request-id of the state (which advance).
OutgoingMessage build_request(SecurityState& state, uint8_t pdu_tag, std::vector<RequestVarBind> varbinds);

// The message's octets: encrypted when the state holds a privacy key (the
// salt counter advances), signed when it holds an authentication key. Fails
// for an OID that BER cannot carry ("invalid OID") and when the cipher or
// the HMAC fail.
std::expected<Octets, std::string> encode_message(OutgoingMessage message, SecurityState& state,
                                                  Clock::time_point now = Clock::now());

// Writes the HMAC of an encoded message, computed with its authentication
// parameters zeroed, over those 12 octets: the signing step of
// encode_message.
std::expected<void, std::string> sign_message(Octets& message, Digest digest, ByteView key);

// Checks and reads a received datagram. With an authentication key the HMAC
// and the time window are checked first; an unauthenticated Report is let
// through (it can only end the operation with an error), as is an
// authenticated usmStatsNotInTimeWindows Report outside the window, whose
// boots and time then resynchronise the state. With a privacy key an
// encrypted scoped PDU is decrypted. On success the message's boots and time
// become the state's. Failure texts: "malformed SNMP message", "malformed
// security parameters", "wrong authentication parameters", "not in time
// window", "bad SNMP version", "malformed incoming message", "decryption
// error".
std::expected<ReceivedMessage, std::string> decode_message(ByteView datagram, SecurityState& state,
                                                           Clock::time_point now = Clock::now());

// The time window test of a message against the state.
bool in_time_window(const SecurityState& state, ByteView engine_id, int32_t boots, int32_t time,
                    Clock::time_point now = Clock::now());

// OID helpers with 64-bit arcs. `encode_oid` fails for fewer than two arcs, a
// first arc above 2, a second above 39 under 0 or 1, and an overflow.
std::optional<Octets> encode_oid(const Oid64& oid);
std::optional<Oid64> decode_oid(ByteView content);
// Dotted decimal text; at least two arcs, each optionally after one "+".
std::optional<Oid64> parse_oid64(std::string_view text);

// The usmStats (and other) counters a Report carries: the counter's name, or
// the dotted OID for one this agent does not know.
std::string report_counter_name(const Oid64& oid);
bool is_not_in_time_window_report(const ReceivedMessage& m);

}  // namespace va::snmp::usm
