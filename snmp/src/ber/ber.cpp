/*
 * Decodes SNMP v1/v2c datagrams into spans that point into the datagram, and encodes Get, GetNext
 * and GetBulk requests. On the read side, `message_content` takes off the outer SEQUENCE, `parse`
 * reads the version, community and PDU header, and it hands the var-bind list to a
 * `VarBindCursor`, which calls `next_value` once per binding. `take_content` is the one length
 * parser under every read. On the write side, `BerWriteBuffer` fills from its end: each element's
 * content is written first, then `close_element` puts the length and tag in front of it, using the
 * count recorded before that content began.
 */
#include "snmp/src/ber/ber.hpp"

#include <array>

namespace va::snmp {

// The array follows the enum's declaration order, so the enum's underlying value is the index; a
// new enum member needs its name at the same position.
std::string_view snmp_error_name(SnmpError e) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "AsnParseError",  "AsnInvalidLen",      "AsnWrongType",      "AsnUnsupportedType", "AsnEof",
      "AsnIntOverflow", "UnsupportedVersion", "RequestIdMismatch", "CommunityMismatch",  "ValueOutOfRange",
      "SendError",      "ReceiveError",
  };
  return kNames[static_cast<std::size_t>(e)];
}

namespace {

// Reads the length octets at the front of `data` (the tag already taken) and
// the content that follows; `data` is left after the element.
std::expected<Bytes, SnmpError> take_content(Bytes& data) {
  if (data.empty()) return std::unexpected(SnmpError::AsnEof);
  const uint8_t first = data[0];
  // `data` moves forward even on the failing paths below, so callers pass a copy (`rest`) and
  // commit it only on success.
  data = data.subspan(1);
  uint64_t length = 0;
  // Short form: one octet below 0x80 is the length itself, e.g. 0x05 means 5 content octets.
  if (first < 0x80) {
    length = first;
  } else if (first >= 0x81 && first <= 0x88) {
    const std::size_t k = first - 0x80u;
    if (k > data.size()) return std::unexpected(SnmpError::AsnInvalidLen);
    for (std::size_t i = 0; i < k; ++i) length = (length << 8) | data[i];
    data = data.subspan(k);
  } else {
    return std::unexpected(SnmpError::AsnInvalidLen);
  }
  // Checked in 64 bits before narrowing, so the casts below never cut a length that is larger than
  // the data.
  if (length > data.size()) return std::unexpected(SnmpError::AsnInvalidLen);
  Bytes content = data.first(static_cast<std::size_t>(length));
  data = data.subspan(static_cast<std::size_t>(length));
  return content;
}

// Big-endian two's complement, sign-extended; at most 8 octets.
int64_t signed_content(Bytes content) {
  if (content.empty()) return 0;
  // Starts from all ones when the first octet is negative, so the shifted-in octets keep the high
  // bits set; e.g. FF 38 gives 0x...FF38 = -200.
  uint64_t v = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

// Reads an element with the expected tag and an INTEGER's content limits.
std::expected<int64_t, SnmpError> integer_element(Bytes& data, uint8_t expected_tag) {
  if (data.empty()) return std::unexpected(SnmpError::AsnEof);
  if (data[0] != expected_tag) return std::unexpected(SnmpError::AsnWrongType);
  // Works on a copy, so `data` stays at the element when the length or the size check fails.
  Bytes rest = data.subspan(1);
  auto content = take_content(rest);
  if (!content) return std::unexpected(content.error());
  // Checked after the length is known to be valid, so a 9-octet INTEGER reports AsnIntOverflow
  // rather than a length error.
  if (content->size() > 8) return std::unexpected(SnmpError::AsnIntOverflow);
  data = rest;
  return signed_content(*content);
}

}  // namespace

std::expected<int64_t, SnmpError> BerValueReader::read_integer(uint8_t expected_tag) {
  return integer_element(data_, expected_tag);
}

std::expected<Bytes, SnmpError> BerValueReader::read_tagged(uint8_t expected_tag) {
  // Same pattern as `integer_element`, but any content length is accepted and nothing is decoded.
  if (data_.empty()) return std::unexpected(SnmpError::AsnEof);
  if (data_[0] != expected_tag) return std::unexpected(SnmpError::AsnWrongType);
  Bytes rest = data_.subspan(1);
  auto content = take_content(rest);
  if (!content) return std::unexpected(content.error());
  data_ = rest;
  return *content;
}

VarBindException SnmpValue::exception() const {
  switch (type) {
    case Type::NoSuchObject: return VarBindException::NoSuchObject;
    case Type::NoSuchInstance: return VarBindException::NoSuchInstance;
    case Type::EndOfMibView: return VarBindException::EndOfMibView;
    default: return VarBindException::None;
  }
}

std::optional<SnmpValue> BerValueReader::next_value() {
  if (data_.empty()) return std::nullopt;
  const uint8_t t = data_[0];
  SnmpValue v;
  v.tag = t;
  using T = SnmpValue::Type;

  // Always restarts just after the tag, and leaves `rest` after the element. `data_` is assigned
  // only on success, so a failed read leaves the reader on the same element.
  auto content_of = [&](Bytes& rest) -> std::optional<Bytes> {
    rest = data_.subspan(1);
    auto c = take_content(rest);
    if (!c) return std::nullopt;
    return *c;
  };

  Bytes rest;
  switch (t) {
    case tag::kInteger: {
      // `integer_element` advances `data_` itself on success, so this case doesn't use `rest`.
      auto i = integer_element(data_, tag::kInteger);
      if (!i) return std::nullopt;
      v.type = T::Integer;
      v.integer = *i;
      return v;
    }
    case tag::kCounter32:
    case tag::kUnsigned32:
    case tag::kTimeticks: {
      auto i = integer_element(data_, t);
      if (!i) return std::nullopt;
      v.type = t == tag::kCounter32 ? T::Counter32 : t == tag::kUnsigned32 ? T::Unsigned32 : T::Timeticks;
      // Keeps the low 32 bits of the sign-extended value; e.g. 00 FF FF FF FF reads as 4294967295
      // and is stored as that.
      v.unsigned_value = static_cast<uint32_t>(static_cast<uint64_t>(*i));
      return v;
    }
    case tag::kCounter64: {
      // An unsigned 64-bit counter: up to 8 octets are taken as unsigned (a
      // counter is never negative, so a set high bit means a large value),
      // and a 9th octet is allowed only as the leading zero of the correct
      // encoding of 2^63 and above.
      auto c = content_of(rest);
      if (!c) return std::nullopt;
      Bytes content = *c;
      // e.g. 00 80 00 00 00 00 00 00 00 drops the leading zero and reads as 2^63.
      if (content.size() == 9 && content[0] == 0) content = content.subspan(1);
      if (content.size() > 8) return std::nullopt;
      uint64_t u = 0;
      for (uint8_t b : content) u = (u << 8) | b;
      v.type = T::Counter64;
      v.unsigned_value = u;
      data_ = rest;
      return v;
    }
    case tag::kNull: {
      auto c = content_of(rest);
      // A NULL must have empty content; 05 00 is the only form accepted.
      if (!c || !c->empty()) return std::nullopt;
      v.type = T::Null;
      data_ = rest;
      return v;
    }
    case tag::kIpAddress: {
      auto c = content_of(rest);
      // An IpAddress is accepted only with exactly 4 octets.
      if (!c || c->size() != 4) return std::nullopt;
      v.type = T::IpAddress;
      v.bytes = *c;
      data_ = rest;
      return v;
    }
    case tag::kNoSuchObject:
    case tag::kNoSuchInstance:
    case tag::kEndOfMibView: {
      // The content of these exception values is skipped whatever its length.
      auto c = content_of(rest);
      if (!c) return std::nullopt;
      v.type = t == tag::kNoSuchObject     ? T::NoSuchObject
               : t == tag::kNoSuchInstance ? T::NoSuchInstance
                                           : T::EndOfMibView;
      data_ = rest;
      return v;
    }
    case tag::kOctetString:
    case tag::kObjectIdentifier:
    case tag::kOpaque: {
      auto c = content_of(rest);
      if (!c) return std::nullopt;
      // The contents are kept raw; an OBJECT IDENTIFIER is decoded only later, by
      // `decode_oid_arcs`.
      v.type = t == tag::kOctetString ? T::OctetString : t == tag::kOpaque ? T::Opaque : T::ObjectIdentifier;
      v.bytes = *c;
      data_ = rest;
      return v;
    }
    default: break;
  }

  // Only tags not handled above reach this switch, which picks the constructed kinds.
  std::optional<T> nested;
  switch (t) {
    case tag::kSequence: nested = T::Sequence; break;
    case tag::kSet: nested = T::Set; break;
    case tag::kGetRequest: nested = T::GetRequest; break;
    case tag::kGetNextRequest: nested = T::GetNextRequest; break;
    case tag::kGetBulkRequest: nested = T::GetBulkRequest; break;
    case tag::kResponse: nested = T::Response; break;
    case tag::kSetRequest: nested = T::SetRequest; break;
    case tag::kInformRequest: nested = T::InformRequest; break;
    case tag::kTrap: nested = T::Trap; break;
    case tag::kReport: nested = T::Report; break;
    default:
      // Any other tag with the constructed bit 0x20 set, e.g. 0xA4, becomes Constructed.
      if (t & 0x20) nested = T::Constructed;
      break;
  }
  if (!nested) return std::nullopt;  // BOOLEAN and every other primitive tag
  auto c = content_of(rest);
  if (!c) return std::nullopt;
  v.type = *nested;
  // `inner` covers only this element's content. Callers descend by calling `next_value` on it, one
  // level per call.
  v.inner = BerValueReader(*c);
  data_ = rest;
  return v;
}

std::optional<RawVarBind> VarBindCursor::next() {
  if (done_) return std::nullopt;
  // `done_` latches, so once a binding fails the cursor yields nothing more, even if later bytes
  // would parse.
  auto stop = [this]() -> std::optional<RawVarBind> {
    done_ = true;
    return std::nullopt;
  };
  if (reader_.empty()) return stop();
  auto binding = reader_.read_tagged(tag::kSequence);
  if (!binding) return stop();
  // A binding is SEQUENCE { OID, value }. Bytes after the value inside the binding are not looked
  // at.
  BerValueReader inside(*binding);
  auto oid = inside.read_tagged(tag::kObjectIdentifier);
  if (!oid) return stop();
  auto value = inside.next_value();
  if (!value) return stop();
  return RawVarBind{OidBytes{*oid}, *value};
}

std::expected<std::span<const uint32_t>, SnmpError> decode_oid_arcs(OidBytes oid, OidStore& store) {
  const Bytes c = oid.content;
  if (c.empty()) return std::unexpected(SnmpError::AsnInvalidLen);
  std::size_t n = 0;
  // e.g. first octet 0x2B (43) gives the arcs 1 and 3.
  store[n++] = c[0] / 40u;
  store[n++] = c[0] % 40u;
  uint32_t arc = 0;
  bool open = false;
  for (std::size_t i = 1; i < c.size(); ++i) {
    // Checked only when a new arc begins, so `n` never passes the store's size. With 128 arcs
    // stored, one more octet gives AsnEof.
    if (!open && n >= kMaxOidArcs) return std::unexpected(SnmpError::AsnEof);
    // Seven bits per octet; e.g. 0x81 0x00 gives 128.
    arc = (arc << 7) | (c[i] & 0x7Fu);
    open = true;
    if (!(c[i] & 0x80)) {
      store[n++] = arc;
      arc = 0;
      open = false;
    }
  }
  // The last octet still had its continuation bit set.
  if (open) return std::unexpected(SnmpError::AsnParseError);
  return std::span<const uint32_t>(store.data(), n);
}

std::string oid_display(OidBytes oid) {
  OidStore store;
  auto arcs = decode_oid_arcs(oid, store);
  if (!arcs) return "Invalid OID: " + std::string(snmp_error_name(arcs.error()));
  std::string out;
  // Reserves about four characters per arc as an estimate; `std::string` grows if more are needed.
  out.reserve(arcs->size() * 4);
  for (std::size_t i = 0; i < arcs->size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string((*arcs)[i]);
  }
  return out;
}

namespace {

// Step 1 of every header read: the outer SEQUENCE, whose content is returned.
std::expected<Bytes, SnmpError> message_content(Bytes datagram) {
  BerValueReader r(datagram);
  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  // Only the outer SEQUENCE's content is returned; bytes after it in the datagram are ignored.
  return r.read_tagged(tag::kSequence);
}

std::expected<int64_t, SnmpError> read_version(BerValueReader& r) {
  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  return r.read_integer(tag::kInteger);
}

std::optional<PduTag> pdu_tag(uint8_t t) {
  switch (t) {
    case tag::kGetRequest: return PduTag::GetRequest;
    case tag::kGetNextRequest: return PduTag::GetNextRequest;
    case tag::kGetBulkRequest: return PduTag::GetBulkRequest;
    case tag::kResponse: return PduTag::Response;
    case tag::kSetRequest: return PduTag::SetRequest;
    case tag::kInformRequest: return PduTag::InformRequest;
    case tag::kTrap: return PduTag::Trap;
    case tag::kReport: return PduTag::Report;
    default: return std::nullopt;
  }
}

std::expected<uint32_t, SnmpError> read_status(BerValueReader& r) {
  auto v = r.read_integer(tag::kInteger);
  if (!v) return std::unexpected(v.error());
  // Error status and index must be 0..2^31-1; a negative value is ValueOutOfRange.
  if (*v < 0 || *v > 2147483647) return std::unexpected(SnmpError::ValueOutOfRange);
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::expected<ParsedSnmpMessage, SnmpError> ParsedSnmpMessage::parse(Bytes datagram) {
  auto content = message_content(datagram);
  if (!content) return std::unexpected(content.error());
  BerValueReader r(*content);
  auto version = read_version(r);
  if (!version) return std::unexpected(version.error());
  // The cast turns negative versions into huge values, so only 0 (v1) and 1 (v2c) pass.
  if (static_cast<uint64_t>(*version) > 1) return std::unexpected(SnmpError::UnsupportedVersion);
  ParsedSnmpMessage m;
  m.version = *version;

  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  auto community = r.read_tagged(tag::kOctetString);
  if (!community) return std::unexpected(community.error());
  m.community = *community;

  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  Bytes rest = r.rest();
  // The PDU tag is peeked through `rest()` without being consumed, then given back as the expected
  // tag, so `read_tagged` checks only its length.
  auto kind = pdu_tag(rest[0]);
  if (!kind) return std::unexpected(SnmpError::AsnWrongType);
  m.message_type = *kind;
  // Needs at least the tag and one length octet.
  if (rest.size() < 2) return std::unexpected(SnmpError::AsnEof);
  auto pdu = r.read_tagged(rest[0]);
  if (!pdu) return std::unexpected(pdu.error());

  BerValueReader p(*pdu);
  auto id = p.read_integer(tag::kInteger);
  if (!id) return std::unexpected(id.error());
  // `parse` refuses request-ids outside int32, unlike the fast scans below.
  if (*id < INT32_MIN || *id > INT32_MAX) return std::unexpected(SnmpError::ValueOutOfRange);
  m.req_id = static_cast<int32_t>(*id);
  auto status = read_status(p);
  if (!status) return std::unexpected(status.error());
  m.error_status = *status;
  auto index = read_status(p);
  if (!index) return std::unexpected(index.error());
  m.error_index = *index;
  // The list is only located here; `VarBindCursor` decodes the bindings as they are asked for.
  // Elements after the list are ignored.
  auto list = p.read_tagged(tag::kSequence);
  if (!list) return std::unexpected(list.error());
  m.varbinds = VarBindCursor(*list);
  return m;
}

std::expected<int32_t, SnmpError> read_v1_request_id(Bytes datagram) {
  auto content = message_content(datagram);
  if (!content) return std::unexpected(content.error());
  BerValueReader r(*content);
  auto version = read_version(r);
  if (!version) return std::unexpected(version.error());
  if (static_cast<uint64_t>(*version) > 1) return std::unexpected(SnmpError::UnsupportedVersion);
  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  auto community = r.read_tagged(tag::kOctetString);
  if (!community) return std::unexpected(community.error());
  // Needs the PDU tag and at least one length octet.
  if (r.remaining() < 2) return std::unexpected(SnmpError::AsnEof);
  Bytes rest = r.rest().subspan(1);  // the PDU's tag is not examined
  auto pdu = take_content(rest);
  if (!pdu) return std::unexpected(pdu.error());
  if (pdu->empty()) return std::unexpected(SnmpError::AsnEof);
  BerValueReader p(*pdu);
  auto id = p.read_integer(tag::kInteger);
  if (!id) return std::unexpected(id.error());
  // Keeps the low 32 bits instead of refusing, so an id read as 4294967295 is routed as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*id)));
}

std::expected<int32_t, SnmpError> read_v3_msg_id(Bytes datagram) {
  auto content = message_content(datagram);
  if (!content) return std::unexpected(content.error());
  BerValueReader r(*content);
  auto version = read_version(r);
  if (!version) return std::unexpected(version.error());
  // Only version 3 is accepted here, the reverse of the v1/v2c checks.
  if (*version != 3) return std::unexpected(SnmpError::UnsupportedVersion);
  if (r.empty()) return std::unexpected(SnmpError::AsnEof);
  // The v3 header is the SEQUENCE after the version, and its first INTEGER is the msgID.
  auto header = r.read_tagged(tag::kSequence);
  if (!header) return std::unexpected(header.error());
  if (header->empty()) return std::unexpected(SnmpError::AsnEof);
  BerValueReader h(*header);
  auto id = h.read_integer(tag::kInteger);
  if (!id) return std::unexpected(id.error());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*id)));
}

// --- Writing -----------------------------------------------------------------

void BerWriteBuffer::put(uint8_t octet) {
  // Once `overflow_` is set, every later put is a no-op, so checking once after a series of writes
  // is enough.
  if (overflow_ || count_ >= data_.size()) {
    overflow_ = true;
    return;
  }
  ++count_;
  // `count_` grows first, so the octet lands just in front of everything written so far.
  data_[data_.size() - count_] = octet;
}

void BerWriteBuffer::put(Bytes octets) {
  // Compared against the free room, `size - count_`, which can't underflow because `count_` never
  // exceeds the size.
  if (overflow_ || octets.size() > data_.size() - count_) {
    overflow_ = true;
    return;
  }
  count_ += octets.size();
  std::copy(octets.begin(), octets.end(), data_.begin() + static_cast<std::ptrdiff_t>(data_.size() - count_));
}

void write_length(BerWriteBuffer& buf, uint64_t n) {
  if (n < 128) {
    buf.put(static_cast<uint8_t>(n));
    return;
  }
  // Octets go low first because the buffer grows backward; e.g. 300 puts 0x2C, 0x01, then 0x82, so
  // it reads 82 01 2C.
  uint8_t k = 0;
  while (n) {
    buf.put(static_cast<uint8_t>(n & 0xFF));
    n >>= 8;
    ++k;
  }
  buf.put(static_cast<uint8_t>(0x80 + k));
}

void write_integer(BerWriteBuffer& buf, int64_t value, uint8_t t) {
  // The fewest octets whose first octet's high bit equals the sign.
  std::size_t n = 1;
  // e.g. 200 is outside [-128, 127] at n = 1 but inside [-32768, 32767] at n = 2, so it is written
  // as 00 C8. Values that need all 8 octets leave the loop with n = 8.
  while (n < 8) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1));
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (value >= lo && value <= hi) break;
    ++n;
  }
  const uint64_t u = static_cast<uint64_t>(value);
  // Low octet first, for the same back-to-front reason as `write_length`.
  for (std::size_t i = 0; i < n; ++i) buf.put(static_cast<uint8_t>(u >> (8 * i)));
  write_length(buf, n);
  buf.put(t);
}

namespace {

// Non-negative numbers up to 2^32 - 1 (non-repeaters, max-repetitions).
void write_unsigned(BerWriteBuffer& buf, uint32_t value) {
  // A uint32 fits in int64 as a non-negative value; e.g. 4294967295 takes 5 octets, 00 FF FF FF
  // FF.
  write_integer(buf, static_cast<int64_t>(value));
}

void write_arc(BerWriteBuffer& buf, uint32_t arc) {
  // The final septet (no continuation bit) is written first; the earlier septets go in front with
  // 0x80 set. e.g. 128 gives 81 00.
  buf.put(static_cast<uint8_t>(arc & 0x7F));
  arc >>= 7;
  while (arc) {
    buf.put(static_cast<uint8_t>(0x80 | (arc & 0x7F)));
    arc >>= 7;
  }
}

bool oid_writable(std::span<const uint32_t> arcs) {
  // These limits keep `arcs[0] * 40 + arcs[1]` at most 119, so it fits in the single first octet.
  return arcs.size() >= 2 && arcs[0] <= 2 && arcs[1] <= 39;
}

// Writes the element's length and tag in front of what was written since
// `mark` (the count before its content).
void close_element(BerWriteBuffer& buf, std::size_t mark, uint8_t t) {
  // The count difference is exactly the content length written since `mark`.
  write_length(buf, buf.count() - mark);
  buf.put(t);
}

std::expected<Bytes, BuildError> build_request(uint8_t pdu, int64_t version, Bytes community,
                                               int32_t request_id, std::span<const OidView> oids,
                                               uint32_t field2, uint32_t field3, BerWriteBuffer& buf) {
  buf.reset();
  for (const auto& oid : oids) {
    if (!oid_writable(oid)) return std::unexpected(BuildError::InvalidOid);
  }
  // Writing back to front, every enclosing element's content starts where writing starts, so all
  // three marks are the same count.
  const std::size_t message = buf.count();
  const std::size_t pdu_mark = buf.count();
  const std::size_t list = buf.count();
  // The bindings are written last to first, so on the wire they appear in the caller's order.
  for (std::size_t i = oids.size(); i-- > 0;) {
    const std::size_t binding = buf.count();
    // Each binding's value is an empty NULL, 05 00, put in reverse.
    buf.put(0x00);
    buf.put(tag::kNull);
    write_oid(buf, oids[i]);
    close_element(buf, binding, tag::kSequence);
    // Checked per binding, so an oversized list stops early with TooLarge.
    if (buf.overflow()) return std::unexpected(BuildError::TooLarge);
  }
  close_element(buf, list, tag::kSequence);
  // `field3` goes in first, so `field2` precedes it on the wire. For GetBulk these are
  // non-repeaters and max-repetitions; for Get and GetNext they are the two zero status fields.
  write_unsigned(buf, field3);
  write_unsigned(buf, field2);
  write_integer(buf, request_id);
  close_element(buf, pdu_mark, pdu);
  buf.put(community);
  write_length(buf, community.size());
  buf.put(tag::kOctetString);
  // Any version other than 0 is written as 1.
  write_integer(buf, version == 0 ? 0 : 1);
  close_element(buf, message, tag::kSequence);
  if (buf.overflow()) return std::unexpected(BuildError::TooLarge);
  // The span points into `buf`, so it stays valid only until `buf` is reset or written again.
  return buf.bytes();
}

}  // namespace

bool write_oid(BerWriteBuffer& buf, std::span<const uint32_t> arcs) {
  if (!oid_writable(arcs)) return false;
  const std::size_t mark = buf.count();
  // Arcs from the last down to the third; the first two share the octet put next.
  for (std::size_t i = arcs.size(); i-- > 2;) write_arc(buf, arcs[i]);
  // e.g. 1.3 gives 1 * 40 + 3 = 43 (0x2B).
  buf.put(static_cast<uint8_t>(arcs[0] * 40 + arcs[1]));
  close_element(buf, mark, tag::kObjectIdentifier);
  return true;
}

std::expected<Bytes, BuildError> build_get_request(int64_t version, Bytes community, int32_t request_id,
                                                   std::span<const OidView> oids, BerWriteBuffer& buf) {
  // A GetRequest's two status fields are written as 0.
  return build_request(tag::kGetRequest, version, community, request_id, oids, 0, 0, buf);
}

std::expected<Bytes, BuildError> build_getnext_request(int64_t version, Bytes community, int32_t request_id,
                                                       OidView oid, BerWriteBuffer& buf) {
  // A single OID is wrapped as a one-element span.
  return build_request(tag::kGetNextRequest, version, community, request_id,
                       std::span<const OidView>(&oid, 1), 0, 0, buf);
}

std::expected<Bytes, BuildError> build_getbulk_request(int64_t version, Bytes community, int32_t request_id,
                                                       std::span<const OidView> oids, uint32_t non_repeaters,
                                                       uint32_t max_repetitions, BerWriteBuffer& buf) {
  return build_request(tag::kGetBulkRequest, version, community, request_id, oids, non_repeaters,
                       max_repetitions, buf);
}

}  // namespace va::snmp
