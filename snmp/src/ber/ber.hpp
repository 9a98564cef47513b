// The BER subset that SNMP v1 and v2c messages need: a reader that turns one
// received datagram into borrowed, typed views (nothing is copied, so the
// datagram must outlive what is read from it), two fast header scans that find
// the id a reply is routed by, and writers that build GetRequest,
// GetNextRequest and GetBulkRequest messages into a fixed 4096-byte buffer,
// back to front, so no length has to be known in advance.
//
// Every reading failure is a value: an `SnmpError` or an empty optional. The
// reader never reads outside the data it was given, and its work is linear in
// the input (nesting is only followed by callers, one level per call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace va::snmp {

using Bytes = std::span<const uint8_t>;

// The codec's error; its display text is the member's name.
enum class SnmpError : uint8_t {
  AsnParseError = 0,
  AsnInvalidLen,
  AsnWrongType,
  AsnUnsupportedType,
  AsnEof,
  AsnIntOverflow,
  UnsupportedVersion,
  RequestIdMismatch,
  CommunityMismatch,
  ValueOutOfRange,
  SendError,
  ReceiveError,
};

std::string_view snmp_error_name(SnmpError e);

// Tags of the elements the codec knows.
namespace tag {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kIpAddress = 0x40;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kUnsigned32 = 0x42;
inline constexpr uint8_t kTimeticks = 0x43;
inline constexpr uint8_t kOpaque = 0x44;
inline constexpr uint8_t kCounter64 = 0x46;
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;
inline constexpr uint8_t kGetRequest = 0xA0;
inline constexpr uint8_t kGetNextRequest = 0xA1;
inline constexpr uint8_t kResponse = 0xA2;
inline constexpr uint8_t kSetRequest = 0xA3;
inline constexpr uint8_t kGetBulkRequest = 0xA5;
inline constexpr uint8_t kInformRequest = 0xA6;
inline constexpr uint8_t kTrap = 0xA7;
inline constexpr uint8_t kReport = 0xA8;
}  // namespace tag

// A read cursor over borrowed bytes; every read consumes from the front.
class BerValueReader;
struct SnmpValue;

// The content octets of an OBJECT IDENTIFIER as received.
struct OidBytes {
  Bytes content;
};

inline constexpr std::size_t kMaxOidArcs = 128;
using OidStore = std::array<uint32_t, kMaxOidArcs>;

// Decodes the arcs into `store` and returns a view of the used part. The first
// octet gives two arcs (octet / 40, octet % 40); each further arc is
// accumulated 7 bits at a time in 32 bits. One content octet is a valid
// two-arc OID (0.0, 1.3); an empty content is AsnInvalidLen, a last octet with
// its high bit set AsnParseError, more than 128 arcs AsnEof.
std::expected<std::span<const uint32_t>, SnmpError> decode_oid_arcs(OidBytes oid, OidStore& store);

// The dotted text of an OID value; "Invalid OID: <error>" when it does not
// decode.
std::string oid_display(OidBytes oid);

class BerValueReader {
 public:
  BerValueReader() = default;
  explicit BerValueReader(Bytes data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::size_t remaining() const { return data_.size(); }
  Bytes rest() const { return data_; }

  // An INTEGER-like element with the expected tag, at most 8 content octets,
  // sign-extended (an empty content reads as 0).
  std::expected<int64_t, SnmpError> read_integer(uint8_t expected_tag);
  // The content octets of an element with the expected tag.
  std::expected<Bytes, SnmpError> read_tagged(uint8_t expected_tag);
  // The next value, or nothing (empty reader, unreadable element).
  std::optional<SnmpValue> next_value();

 private:
  Bytes data_;
};

// The exception values of SNMPv2 var-binds.
enum class VarBindException : uint8_t { None = 0, NoSuchObject, NoSuchInstance, EndOfMibView };

struct SnmpValue {
  enum class Type : uint8_t {
    Null,
    Integer,
    OctetString,
    ObjectIdentifier,
    Sequence,
    Set,
    Constructed,
    IpAddress,
    Counter32,
    Unsigned32,
    Timeticks,
    Opaque,
    Counter64,
    GetRequest,
    GetNextRequest,
    GetBulkRequest,
    Response,
    SetRequest,
    InformRequest,
    Trap,
    Report,
    // noSuchObject, noSuchInstance and endOfMibView: a var-bind that carries
    // one is still a var-bind, and the ones after it are read too.
    NoSuchObject,
    NoSuchInstance,
    EndOfMibView,
  };

  Type type = Type::Null;
  int64_t integer = 0;          // Integer
  uint64_t unsigned_value = 0;  // Counter32, Unsigned32, Timeticks, Counter64
  Bytes bytes;                  // OctetString, Opaque, ObjectIdentifier content, IpAddress (4 octets)
  BerValueReader inner;         // Sequence, Set, Constructed and the PDU types
  uint8_t tag = 0;              // the element's tag octet

  VarBindException exception() const;
};

// A v1/v2c PDU kind.
enum class PduTag : uint8_t {
  GetRequest = 0,
  GetNextRequest,
  GetBulkRequest,
  Response,
  SetRequest,
  InformRequest,
  Trap,
  Report,
};

// One variable binding, borrowed from the datagram.
struct RawVarBind {
  OidBytes oid;
  SnmpValue value;
};

// Yields the bindings of a variable-bindings list in order. It stops at the
// end of the list, at a malformed binding and at a value it cannot read
// (BOOLEAN, unknown primitive tags); after that it yields nothing more.
class VarBindCursor {
 public:
  VarBindCursor() = default;
  explicit VarBindCursor(Bytes list) : reader_(list) {}
  std::optional<RawVarBind> next();

 private:
  BerValueReader reader_;
  bool done_ = false;
};

struct ParsedSnmpMessage {
  int64_t version = 0;
  Bytes community;
  PduTag message_type = PduTag::Response;
  int32_t req_id = 0;
  uint32_t error_status = 0;
  uint32_t error_index = 0;
  VarBindCursor varbinds;

  static std::expected<ParsedSnmpMessage, SnmpError> parse(Bytes datagram);
};

// The request-id of a v1/v2c datagram, read without parsing the rest.
std::expected<int32_t, SnmpError> read_v1_request_id(Bytes datagram);
// The msgID of a v3 datagram, read without parsing the rest.
std::expected<int32_t, SnmpError> read_v3_msg_id(Bytes datagram);

// --- Writing -----------------------------------------------------------------

inline constexpr std::size_t kMaxRequestSize = 4096;

// A fixed buffer written from its end toward its start. A write that does not
// fit sets `overflow` and writes nothing.
class BerWriteBuffer {
 public:
  void reset() {
    count_ = 0;
    overflow_ = false;
  }
  std::size_t count() const { return count_; }
  bool overflow() const { return overflow_; }
  Bytes bytes() const { return Bytes(data_.data() + data_.size() - count_, count_); }

  void put(uint8_t octet);
  void put(Bytes octets);

 private:
  std::array<uint8_t, kMaxRequestSize> data_{};
  std::size_t count_ = 0;
  bool overflow_ = false;
};

void write_length(BerWriteBuffer& buf, uint64_t n);
void write_integer(BerWriteBuffer& buf, int64_t value, uint8_t tag = tag::kInteger);
// False (nothing written) for fewer than 2 arcs, a first arc above 2 or a
// second above 39.
bool write_oid(BerWriteBuffer& buf, std::span<const uint32_t> arcs);

// Why a request cannot be built.
enum class BuildError : uint8_t { InvalidOid, TooLarge };

using OidView = std::span<const uint32_t>;

std::expected<Bytes, BuildError> build_get_request(int64_t version, Bytes community, int32_t request_id,
                                                   std::span<const OidView> oids, BerWriteBuffer& buf);
std::expected<Bytes, BuildError> build_getnext_request(int64_t version, Bytes community, int32_t request_id,
                                                       OidView oid, BerWriteBuffer& buf);
std::expected<Bytes, BuildError> build_getbulk_request(int64_t version, Bytes community, int32_t request_id,
                                                       std::span<const OidView> oids, uint32_t non_repeaters,
                                                       uint32_t max_repetitions, BerWriteBuffer& buf);

}  // namespace va::snmp
