/*
 * Builds and reads SNMPv3 messages under the user-based security model, and converts OIDs between
 * arcs, BER content and dotted text. build_request draws the message and request ids from a
 * SecurityState. encode_message builds the scoped PDU, encrypts it with the state's privacy key
 * and salt counter, wraps it with the header and USM parameters, and then signs the finished
 * message in place. decode_message parses the outer structure and checks the HMAC and time window
 * when the state has an authentication key. It then decrypts when there is a privacy key and
 * stores the agent's boots and time back into the same state. Requests and replies must therefore
 * share one SecurityState, and it must be used in order.
 */
#include "snmp/src/usm/message.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace va::snmp::usm {

namespace {

// --- Writing (front to back: each element is built whole, then wrapped) ---------

void put_length(Octets& out, std::size_t n) {
  // Short form for lengths below 0x80, e.g. 5 becomes the single octet 0x05; longer lengths use
  // 0x80 plus the octet count, then big-endian octets, so 300 becomes 0x82 0x01 0x2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  // Octets are collected least significant first and emitted in reverse; eight slots hold any
  // 64-bit size.
  uint8_t digits[8];
  int k = 0;
  while (n > 0) {
    digits[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 + k));
  while (k > 0) out.push_back(digits[--k]);
}

// Every element is written whole into its parent buffer, so lengths are always known before the
// header is emitted and no back-patching is needed.
void put_tlv(Octets& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// The shortest two's complement form.
void put_integer(Octets& out, int64_t v, uint8_t tag = tag::kInteger) {
  // The value is laid out as eight big-endian octets, and redundant sign octets are then dropped
  // from the front.
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  int start = 0;
  // A leading 0x00 can go only when the next octet's top bit is clear, and 0xFF only when it is
  // set, so the sign survives. 128 keeps 00 80, -1 shrinks to FF, and 0 stops at the last octet
  // and stays 00.
  while (start < 7 &&
         ((be[start] == 0x00 && !(be[start + 1] & 0x80)) || (be[start] == 0xFF && (be[start + 1] & 0x80)))) {
    ++start;
  }
  put_tlv(out, tag, ByteView(be + start, 8 - start));
}

// Emits the low `octets` octets of v, most significant first; any higher bits are dropped.
void put_be(Octets& out, uint64_t v, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Base-128 groups, with the continuation bit on all but the last; 300 becomes 0x82 0x2C. Ten
// groups cover 70 bits, enough for any uint64_t.
void put_subidentifier(Octets& out, uint64_t v) {
  uint8_t groups[10];
  int k = 0;
  do {
    groups[k++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v > 0);
  while (k > 1) out.push_back(static_cast<uint8_t>(groups[--k] | 0x80));
  out.push_back(groups[0]);
}

// The field order here must match what parse_usm reads back. The authentication parameters arrive
// as twelve zeros, and sign_message overwrites them later.
Octets encode_usm(const UsmParams& p) {
  Octets inner;
  put_tlv(inner, tag::kOctetString, p.engine_id);
  put_integer(inner, p.boots);
  put_integer(inner, p.time);
  put_tlv(inner, tag::kOctetString, p.user_name);
  put_tlv(inner, tag::kOctetString, p.auth_params);
  put_tlv(inner, tag::kOctetString, p.priv_params);
  Octets out;
  put_tlv(out, tag::kSequence, inner);
  return out;
}

// --- Reading -------------------------------------------------------------------

// The outer structure of a v3 message, borrowed from the datagram.
struct Outer {
  // Kept as int64_t so that a version other than 3 can be told apart from a malformed one.
  int64_t version = 0;
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  int32_t model = 0;
  Bytes security_parameters;  // content of the OCTET STRING
  uint8_t scoped_tag = 0;     // kSequence (plaintext) or kOctetString (encrypted)
  Bytes scoped;               // content of the scoped PDU element
  Bytes scoped_element;       // the element itself, tag and length included
};

// BadVersion is separated so that decode_message can report a version mismatch on its own when no
// authentication key is set.
enum class OuterError { BadVersion, Malformed };

// Ids, sizes, the model, boots and time are all refused when the agent sends a value outside the
// 32-bit signed range.
bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Accepts only one top-level SEQUENCE with nothing after it: version 3, a four-field header with a
// one-octet flags string, the security parameters, and one scoped PDU element.
std::expected<Outer, OuterError> parse_outer(ByteView datagram) {
  BerValueReader top(datagram);
  auto message = top.read_tagged(tag::kSequence);
  if (!message || !top.empty()) return std::unexpected(OuterError::Malformed);
  BerValueReader r(*message);
  Outer o;
  auto version = r.read_integer(tag::kInteger);
  if (!version) return std::unexpected(OuterError::Malformed);
  o.version = *version;
  if (o.version != 3) return std::unexpected(OuterError::BadVersion);
  auto header = r.read_tagged(tag::kSequence);
  if (!header) return std::unexpected(OuterError::Malformed);
  BerValueReader h(*header);
  auto msg_id = h.read_integer(tag::kInteger);
  // Each read runs only when the one before it succeeded; otherwise a placeholder stands in and
  // the combined check below rejects the message.
  auto max_size = msg_id ? h.read_integer(tag::kInteger) : msg_id;
  auto flags = max_size ? h.read_tagged(tag::kOctetString) : std::expected<Bytes, SnmpError>();
  if (!msg_id || !max_size || !flags || flags->size() != 1) return std::unexpected(OuterError::Malformed);
  auto model = h.read_integer(tag::kInteger);
  if (!model || !h.empty() || !fits_int32(*msg_id) || !fits_int32(*max_size) || !fits_int32(*model)) {
    return std::unexpected(OuterError::Malformed);
  }
  o.msg_id = static_cast<int32_t>(*msg_id);
  o.max_size = static_cast<int32_t>(*max_size);
  o.flags = (*flags)[0];
  o.model = static_cast<int32_t>(*model);
  auto sec = r.read_tagged(tag::kOctetString);
  // Requiring something after the security parameters makes the peek at rest()[0] below valid.
  if (!sec || r.empty()) return std::unexpected(OuterError::Malformed);
  o.security_parameters = *sec;
  o.scoped_tag = r.rest()[0];
  if (o.scoped_tag != tag::kSequence && o.scoped_tag != tag::kOctetString) {
    return std::unexpected(OuterError::Malformed);
  }
  // Captured before the read, so the element keeps its tag and length; decode_message parses the
  // plaintext scoped PDU from it.
  const Bytes element = r.rest();
  auto scoped = r.read_tagged(o.scoped_tag);
  if (!scoped || !r.empty()) return std::unexpected(OuterError::Malformed);
  o.scoped = *scoped;
  o.scoped_element = element;
  return o;
}

// When auth_location is given, it receives the view of the authentication parameters inside the
// caller's buffer; auth_offset turns that view into a position.
std::optional<UsmParams> parse_usm(Bytes security_parameters, Bytes* auth_location = nullptr) {
  BerValueReader outer(security_parameters);
  auto seq = outer.read_tagged(tag::kSequence);
  if (!seq || !outer.empty()) return std::nullopt;
  BerValueReader r(*seq);
  UsmParams p;
  auto engine = r.read_tagged(tag::kOctetString);
  if (!engine) return std::nullopt;
  auto boots = r.read_integer(tag::kInteger);
  // boots and time are narrowed to int32_t below, so anything wider is refused here.
  if (!boots || !fits_int32(*boots)) return std::nullopt;
  auto time = r.read_integer(tag::kInteger);
  if (!time || !fits_int32(*time)) return std::nullopt;
  auto user = r.read_tagged(tag::kOctetString);
  if (!user) return std::nullopt;
  auto auth = r.read_tagged(tag::kOctetString);
  if (!auth) return std::nullopt;
  auto priv = r.read_tagged(tag::kOctetString);
  if (!priv || !r.empty()) return std::nullopt;
  p.engine_id.assign(engine->begin(), engine->end());
  p.boots = static_cast<int32_t>(*boots);
  p.time = static_cast<int32_t>(*time);
  p.user_name.assign(user->begin(), user->end());
  p.auth_params.assign(auth->begin(), auth->end());
  p.priv_params.assign(priv->begin(), priv->end());
  if (auth_location) *auth_location = *auth;
  return p;
}

// Reads a plaintext scoped PDU (the first element of `data`; what follows it,
// such as DES padding, is ignored) into `m`.
bool parse_scoped_pdu(ByteView data, ReceivedMessage& m) {
  BerValueReader top(data);
  auto scoped = top.read_tagged(tag::kSequence);
  if (!scoped) return false;
  BerValueReader r(*scoped);
  auto engine = r.read_tagged(tag::kOctetString);
  if (!engine) return false;
  auto context = r.read_tagged(tag::kOctetString);
  if (!context || r.empty()) return false;
  // The PDU tag is peeked before reading, so that any tag from GetRequest to Report can be
  // accepted except 0xA4.
  const uint8_t pdu_tag = r.rest()[0];
  if (pdu_tag < tag::kGetRequest || pdu_tag > tag::kReport || pdu_tag == 0xA4) return false;
  auto pdu = r.read_tagged(pdu_tag);
  if (!pdu || !r.empty()) return false;
  BerValueReader p(*pdu);
  auto request_id = p.read_integer(tag::kInteger);
  // Only the request id is range-checked; the error status and index are kept as read.
  if (!request_id || !fits_int32(*request_id)) return false;
  auto status = p.read_integer(tag::kInteger);
  if (!status) return false;
  auto index = p.read_integer(tag::kInteger);
  if (!index) return false;
  auto list = p.read_tagged(tag::kSequence);
  if (!list || !p.empty()) return false;
  m.context_engine_id.assign(engine->begin(), engine->end());
  m.context_name.assign(context->begin(), context->end());
  m.pdu_tag = pdu_tag;
  m.request_id = static_cast<int32_t>(*request_id);
  m.error_status = *status;
  m.error_index = *index;
  m.varbinds.clear();
  VarBindCursor cursor(*list);
  // A var-bind whose name is not a decodable OID fails the whole PDU, but a bad OBJECT IDENTIFIER
  // value only leaves oid_value unset.
  while (auto vb = cursor.next()) {
    auto oid = decode_oid(vb->oid.content);
    if (!oid) return false;
    ReceivedVarBind out;
    out.oid = std::move(*oid);
    out.tag = vb->value.tag;
    out.integer = vb->value.integer;
    out.unsigned_value = vb->value.unsigned_value;
    out.bytes.assign(vb->value.bytes.begin(), vb->value.bytes.end());
    if (out.tag == tag::kObjectIdentifier) {
      auto value_oid = decode_oid(vb->value.bytes);
      if (value_oid) out.oid_value = std::move(*value_oid);
    }
    m.varbinds.push_back(std::move(out));
  }
  return true;
}

// Writes v as four big-endian octets at out.
void be32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The AES IV: boots, time (4 octets each) and the 8-octet salt, big-endian.
std::array<uint8_t, 16> aes_iv(int32_t boots, int32_t time, ByteView salt) {
  // Boots 1 and time 100 give 00 00 00 01 00 00 00 64, followed by the eight salt octets.
  std::array<uint8_t, 16> iv{};
  be32(iv.data(), static_cast<uint32_t>(boots));
  be32(iv.data() + 4, static_cast<uint32_t>(time));
  std::copy(salt.begin(), salt.end(), iv.begin() + 8);
  return iv;
}

// The position of msgAuthenticationParameters inside an encoded message.
std::expected<std::size_t, std::string> auth_offset(ByteView message) {
  // Re-parses the whole message so the field is found by structure, not by a fixed offset. Because
  // the parsed views point into `message`, the pointer difference is the offset.
  auto outer = parse_outer(message);
  if (!outer) return std::unexpected(std::string("malformed SNMP message"));
  Bytes location;
  if (!parse_usm(outer->security_parameters, &location)) {
    return std::unexpected(std::string("malformed security parameters"));
  }
  if (location.size() != kMacSize) return std::unexpected(std::string("wrong authentication parameters"));
  return static_cast<std::size_t>(location.data() - message.data());
}

// Compared with the first var-bind's name in is_not_in_time_window_report.
const uint8_t kNotInTimeWindows[] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 2};

// Compares the 64-bit arcs element by element with the octet-sized arcs of the prefix.
bool starts_with(const Oid64& oid, std::span<const uint8_t> prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

}  // namespace

// The agent's clock is taken as the last reported time plus the whole seconds since synced. The
// sum is done in unsigned arithmetic, so it wraps instead of overflowing.
int32_t SecurityState::time_estimate(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - synced).count();
  return static_cast<int32_t>(static_cast<uint32_t>(time) + static_cast<uint32_t>(elapsed));
}

OutgoingMessage build_request(SecurityState& state, uint8_t pdu_tag, std::vector<RequestVarBind> varbinds) {
  OutgoingMessage m;
  // Each call takes the state's next ids; the message id wraps from the largest int32_t to 0.
  m.msg_id = state.next_msg_id;
  state.next_msg_id = state.next_msg_id == std::numeric_limits<int32_t>::max() ? 0 : state.next_msg_id + 1;
  m.request_id = state.next_request_id;
  state.next_request_id = state.next_request_id == 214783647 ? -214783648 : state.next_request_id + 1;
  // Only reportable is set here; encode_message adds the auth and priv flags from the keys the
  // state holds.
  m.flags = kFlagReportable;
  m.context_engine_id = state.engine_id;
  m.pdu_tag = pdu_tag;
  m.varbinds = std::move(varbinds);
  return m;
}

std::expected<Octets, std::string> encode_message(OutgoingMessage message, SecurityState& state,
                                                  Clock::time_point now) {
  // Boots and time come from the state's estimate, and twelve zero octets hold the place of the
  // MAC so that the length of the message does not change when it is signed.
  UsmParams usm;
  usm.engine_id = state.engine_id;
  usm.boots = state.boots;
  usm.time = state.time_estimate(now);
  usm.user_name = state.user_name;
  usm.auth_params.assign(kMacSize, 0);

  Octets list;
  // Each var-bind value is already an encoded TLV and is appended as it stands after the name.
  for (const auto& vb : message.varbinds) {
    auto oid = encode_oid(vb.oid);
    if (!oid) return std::unexpected(std::string("invalid OID"));
    Octets one;
    put_tlv(one, tag::kObjectIdentifier, *oid);
    one.insert(one.end(), vb.value.begin(), vb.value.end());
    put_tlv(list, tag::kSequence, one);
  }
  Octets pdu;
  put_integer(pdu, message.request_id);
  put_integer(pdu, message.error_status);
  put_integer(pdu, message.error_index);
  put_tlv(pdu, tag::kSequence, list);
  Octets scoped_inner;
  put_tlv(scoped_inner, tag::kOctetString, message.context_engine_id);
  // The context name is always empty.
  put_tlv(scoped_inner, tag::kOctetString, ByteView());
  put_tlv(scoped_inner, message.pdu_tag, pdu);
  Octets scoped;
  put_tlv(scoped, tag::kSequence, scoped_inner);

  uint8_t flags = message.flags;
  // DES salt is boots and then the low 32 bits of the counter; boots 5 and counter 7 give 00 00 00
  // 05 00 00 00 07. AES salt is the counter as eight octets, and its IV adds boots and the time
  // estimate in front.
  if (state.priv_key) {
    const uint64_t counter = state.salt;
    Octets salt;
    std::expected<Octets, std::string> encrypted;
    if (state.cipher == Cipher::DES) {
      put_be(salt, static_cast<uint32_t>(usm.boots), 4);
      put_be(salt, static_cast<uint32_t>(counter), 4);
      encrypted = des_encrypt(*state.priv_key, salt, scoped);
      state.salt = static_cast<uint32_t>(counter + 1);
    } else {
      put_be(salt, counter, 8);
      encrypted = aes_encrypt(*state.priv_key, aes_iv(usm.boots, usm.time, salt), scoped);
      state.salt = counter + 1;
    }
    // The salt counter has already advanced even when encryption fails.
    if (!encrypted) return std::unexpected(encrypted.error());
    scoped.clear();
    put_tlv(scoped, tag::kOctetString, *encrypted);
    usm.priv_params = std::move(salt);
    flags |= kFlagPriv;
  }
  // Both flags are settled before the header is written, so the MAC covers them.
  if (state.auth_key) flags |= kFlagAuth;

  Octets header;
  put_integer(header, message.msg_id);
  put_integer(header, kMaxMessageSize);
  put_tlv(header, tag::kOctetString, ByteView(&flags, 1));
  put_integer(header, kUsmSecurityModel);
  Octets body;
  put_integer(body, 3);
  put_tlv(body, tag::kSequence, header);
  put_tlv(body, tag::kOctetString, encode_usm(usm));
  body.insert(body.end(), scoped.begin(), scoped.end());
  Octets out;
  put_tlv(out, tag::kSequence, body);

  // Signing comes last because the MAC covers the whole encoded message.
  if (state.auth_key) {
    auto signed_ok = sign_message(out, state.digest, *state.auth_key);
    if (!signed_ok) return std::unexpected(signed_ok.error());
  }
  return out;
}

// Zeroes the twelve-octet field, computes the HMAC over the whole message and writes the first
// twelve octets of the result back into the same place. The message must parse as v3 with a field
// exactly twelve octets long.
std::expected<void, std::string> sign_message(Octets& message, Digest digest, ByteView key) {
  auto offset = auth_offset(message);
  if (!offset) return std::unexpected(offset.error());
  auto at = message.begin() + static_cast<std::ptrdiff_t>(*offset);
  std::fill_n(at, kMacSize, 0);
  auto mac = hmac96(digest, key, message);
  if (!mac) return std::unexpected(mac.error());
  std::copy(mac->begin(), mac->end(), at);
  return {};
}

// With the state's own engine id, boots must match and time must lie within kTimeWindow of the
// estimate either way. With another engine id, later boots pass, and equal boots pass unless the
// time lags the estimate by more than kTimeWindow.
bool in_time_window(const SecurityState& state, ByteView engine_id, int32_t boots, int32_t time,
                    Clock::time_point now) {
  // No message is in time once boots has reached its maximum or is negative.
  if (state.boots == std::numeric_limits<int32_t>::max() || state.boots < 0) return false;
  const int64_t estimate = state.time_estimate(now);
  if (std::equal(engine_id.begin(), engine_id.end(), state.engine_id.begin(), state.engine_id.end())) {
    if (boots != state.boots) return false;
    // Done in 64 bits so that extreme times cannot overflow the difference.
    const int64_t delta = int64_t{time} - estimate;
    return delta >= -kTimeWindow && delta <= kTimeWindow;
  }
  if (boots < state.boots) return false;
  if (boots == state.boots) return int64_t{time} >= estimate - kTimeWindow;
  return true;
}

std::expected<ReceivedMessage, std::string> decode_message(ByteView datagram, SecurityState& state,
                                                           Clock::time_point now) {
  // Once an authentication key is set, every parse failure gives the same error.
  auto outer = parse_outer(datagram);
  if (!outer) {
    if (state.auth_key) return std::unexpected(std::string("malformed SNMP message"));
    if (outer.error() == OuterError::BadVersion) return std::unexpected(std::string("bad SNMP version"));
    return std::unexpected(std::string("malformed incoming message"));
  }
  auto usm = parse_usm(outer->security_parameters);
  if (!usm) return std::unexpected(std::string("malformed security parameters"));

  ReceivedMessage m;
  m.msg_id = outer->msg_id;
  m.max_size = outer->max_size;
  m.flags = outer->flags;
  m.security_model = outer->model;
  m.usm = std::move(*usm);
  // The scoped element's tag decides the case: a SEQUENCE is read at once, while an OCTET STRING
  // is ciphertext.
  const bool plaintext = outer->scoped_tag == tag::kSequence;
  if (plaintext && !parse_scoped_pdu(outer->scoped_element, m)) {
    return std::unexpected(std::string("malformed incoming message"));
  }
  const bool report = plaintext && m.pdu_tag == tag::kReport;

  if (state.auth_key) {
    if (!(outer->flags & kFlagAuth)) {
      // Agents send their errors (unknown user, wrong digest, ...) as
      // unauthenticated Reports; they can only end the operation with an
      // error, so they are read, but nothing of them is stored.
      if (!report) return std::unexpected(std::string("wrong authentication parameters"));
      return m;
    }
    if (m.usm.auth_params.size() != kMacSize)
      return std::unexpected(std::string("wrong authentication parameters"));
    // The MAC is recomputed over a copy with the field zeroed, just as the sender did before
    // signing.
    auto offset = auth_offset(datagram);
    if (!offset) return std::unexpected(offset.error());
    Octets zeroed(datagram.begin(), datagram.end());
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(*offset), kMacSize, 0);
    auto mac = hmac96(state.digest, *state.auth_key, zeroed);
    if (!mac || !std::equal(mac->begin(), mac->end(), m.usm.auth_params.begin())) {
      return std::unexpected(std::string("wrong authentication parameters"));
    }
    m.authenticated = true;
    // A notInTimeWindows Report is let through even when out of window, so its boots and time
    // reach the state below.
    if (!in_time_window(state, m.usm.engine_id, m.usm.boots, m.usm.time, now) &&
        !is_not_in_time_window_report(m)) {
      return std::unexpected(std::string("not in time window"));
    }
  }

  if (!plaintext) {
    // Without a privacy key the ciphertext is kept raw in encrypted_pdu, and the PDU fields stay
    // unset.
    if (!state.priv_key) {
      m.encrypted_pdu.emplace(outer->scoped.begin(), outer->scoped.end());
    } else {
      // Both ciphers need the eight-octet salt from the privacy parameters.
      if (m.usm.priv_params.size() != 8) return std::unexpected(std::string("decryption error"));
      std::expected<Octets, std::string> clear;
      if (state.cipher == Cipher::DES) {
        clear = des_decrypt(*state.priv_key, m.usm.priv_params, outer->scoped);
      } else {
        clear =
            aes_decrypt(*state.priv_key, aes_iv(m.usm.boots, m.usm.time, m.usm.priv_params), outer->scoped);
      }
      if (!clear) return std::unexpected(std::string("decryption error"));
      if (!parse_scoped_pdu(*clear, m)) return std::unexpected(std::string("malformed incoming message"));
    }
  }

  // Every message that reaches this point resets the clock estimate, including unauthenticated
  // ones when the state has no authentication key.
  state.boots = m.usm.boots;
  state.time = m.usm.time;
  state.synced = now;
  return m;
}

// The first two arcs share one subidentifier, 40*a+b, so 1.3.6 becomes 0x2B 0x06. The checks keep
// the second arc below 40 unless the first is 2, keep the sum from overflowing and cap the arc
// count.
std::optional<Octets> encode_oid(const Oid64& oid) {
  if (oid.size() < 2 || oid[0] > 2) return std::nullopt;
  if (oid[0] < 2 && oid[1] > 39) return std::nullopt;
  if (oid[1] > std::numeric_limits<uint64_t>::max() - 80) return std::nullopt;
  if (oid.size() > kMaxOidArcs) return std::nullopt;
  Octets out;
  put_subidentifier(out, oid[0] * 40 + oid[1]);
  for (std::size_t i = 2; i < oid.size(); ++i) put_subidentifier(out, oid[i]);
  return out;
}

std::optional<Oid64> decode_oid(ByteView content) {
  // Empty content fails, and so does content whose last octet still has the continuation bit set.
  if (content.empty() || (content.back() & 0x80)) return std::nullopt;
  Oid64 out;
  uint64_t value = 0;
  bool start = true;
  for (uint8_t b : content) {
    // Checked on the first octet of every group, so 0x80 is refused as a leading zero group
    // anywhere, not only at the start.
    if (start && b == 0x80) return std::nullopt;  // a leading zero group
    // Refuses before shifting whenever the next seven bits would push the value past 64 bits.
    if (value > (std::numeric_limits<uint64_t>::max() >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    start = false;
    if (b & 0x80) continue;
    // The first subidentifier splits in two: 43 (0x2B) gives 1.3, while 1079 (0x88 0x37) is 80 or
    // more and gives 2.999.
    if (out.empty()) {
      if (value < 80) {
        out.push_back(value / 40);
        out.push_back(value % 40);
      } else {
        out.push_back(2);
        out.push_back(value - 80);
      }
    } else {
      out.push_back(value);
    }
    if (out.size() > kMaxOidArcs) return std::nullopt;
    value = 0;
    start = true;
  }
  return out;
}

// Pieces between dots must be decimal digits after an optional '+'. An empty piece fails, so a
// leading, trailing or doubled dot is refused, and from_chars refuses values too large for
// uint64_t. The first arc is not range-checked here.
std::optional<Oid64> parse_oid64(std::string_view text) {
  Oid64 out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

// Known counter prefixes are tried in order and the first match names the counter; otherwise the
// OID is returned as dotted text, and an empty OID becomes "an empty report".
std::string report_counter_name(const Oid64& oid) {
  struct Known {
    std::vector<uint8_t> prefix;
    const char* name;
  };
  static const std::vector<Known> known = {
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 1}, "usmStatsUnsupportedSecLevels"},
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 2}, "usmStatsNotInTimeWindows"},
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 3}, "usmStatsUnknownUserNames"},
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 4}, "usmStatsUnknownEngineIDs"},
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 5}, "usmStatsWrongDigests"},
      {{1, 3, 6, 1, 6, 3, 15, 1, 1, 6}, "usmStatsDecryptionErrors"},
      {{1, 3, 6, 1, 6, 3, 11, 2, 1, 1}, "snmpUnknownSecurityModels"},
      {{1, 3, 6, 1, 6, 3, 11, 2, 1, 2}, "snmpInvalidMsgs"},
      {{1, 3, 6, 1, 6, 3, 11, 2, 1, 3}, "snmpUnknownPDUHandlers"},
      {{1, 3, 6, 1, 6, 3, 12, 1, 4}, "snmpUnavailableContexts"},
      {{1, 3, 6, 1, 6, 3, 12, 1, 5}, "snmpUnknownContexts"},
  };
  for (const auto& k : known) {
    if (starts_with(oid, k.prefix)) return k.name;
  }
  std::string text;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) text += '.';
    text += std::to_string(oid[i]);
  }
  return text.empty() ? std::string("an empty report") : text;
}

// Only a plaintext or decrypted Report counts, and only when its first var-bind is the
// notInTimeWindows counter.
bool is_not_in_time_window_report(const ReceivedMessage& m) {
  return m.pdu_tag == tag::kReport && !m.encrypted_pdu && !m.varbinds.empty() &&
         starts_with(m.varbinds.front().oid, kNotInTimeWindows);
}

}  // namespace va::snmp::usm
