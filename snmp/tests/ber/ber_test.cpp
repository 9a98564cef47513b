// Golden byte tables for the BER codec: requests built byte for byte, answers
// read with their lenient forms, exception values and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/src/ber/ber.hpp"

namespace va::snmp {
namespace {

using B = std::vector<uint8_t>;

// Reads hex digits in pairs, high nibble first, and skips any other character, so goldens may
// contain spaces. For example, "7F" gives 7 * 16 + 15 = 127. A last unpaired digit is dropped.
B hex(std::string_view text) {
  B out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    // Non-hex characters, spaces included, are passed over without breaking a pending pair.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Copies the encoder's bytes into a vector so EXPECT_EQ can compare them with hex() and print both
// on a mismatch.
B bytes_of(Bytes b) {
  return B(b.begin(), b.end());
}

// Wraps var-binds (already encoded) into a v2c Response with community
// "public" and request id 1.
B response(std::string_view varbinds_hex, std::string_view status = "020100",
           std::string_view version = "020101") {
  // Builds from the inside out. First come the PDU's three INTEGERs and the var-bind list, then
  // the version and community around the PDU. Each layer is wrapped with its own tag and length.
  B list = hex(varbinds_hex);
  B pdu = hex("020101");
  // The status argument replaces the error-status INTEGER, so a test can send an out-of-range
  // value. version likewise replaces the version INTEGER.
  auto st = hex(status);
  pdu.insert(pdu.end(), st.begin(), st.end());
  auto idx = hex("020100");
  pdu.insert(pdu.end(), idx.begin(), idx.end());
  // Writes tag, length, then content. A length below 128 takes one octet; a larger one uses the
  // 0x82 form with two length octets, so 300 content octets give 82 01 2C.
  auto wrap = [](uint8_t t, const B& content) {
    B out{t};
    if (content.size() < 128) {
      out.push_back(static_cast<uint8_t>(content.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(content.size() >> 8));
      out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  B l = wrap(0x30, list);
  pdu.insert(pdu.end(), l.begin(), l.end());
  B msg = hex(version);
  auto comm = hex("04067075626C6963");
  msg.insert(msg.end(), comm.begin(), comm.end());
  // 0xA2 is the tag the parser is expected to report as PduTag::Response.
  B p = wrap(0xA2, pdu);
  msg.insert(msg.end(), p.begin(), p.end());
  return wrap(0x30, msg);
}

TEST(BerWrite, IntegersAndLengths) {
  struct Case {
    int64_t value;
    const char* golden;
  };
  // Each value must come out in the shortest two's-complement form. 128 and 255 need a leading 00
  // octet because their top bit is set, -129 needs two octets, and 4294967295 takes five.
  for (const Case& c : {Case{0, "020100"},
                        {127, "02017F"},
                        {128, "02020080"},
                        {255, "020200FF"},
                        {-1, "0201FF"},
                        {-128, "020180"},
                        {-129, "0202FF7F"},
                        {2147483647, "02047FFFFFFF"},
                        {4294967295, "020500FFFFFFFF"},
                        {INT64_MIN, "02088000000000000000"}}) {
    BerWriteBuffer buf;
    write_integer(buf, c.value);
    EXPECT_EQ(bytes_of(buf.bytes()), hex(c.golden)) << c.value;
  }
  struct Len {
    uint64_t n;
    const char* golden;
  };
  // A length up to 127 takes one octet. From 128 on, the first octet says how many length octets
  // follow: 81 for one, 82 for two.
  for (const Len& c : {Len{0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}}) {
    BerWriteBuffer buf;
    write_length(buf, c.n);
    EXPECT_EQ(bytes_of(buf.bytes()), hex(c.golden)) << c.n;
  }
}

TEST(BerWrite, Oids) {
  struct Case {
    std::vector<uint32_t> arcs;
    const char* golden;
  };
  // The first two arcs share one octet as 40 * first + second, so 1.3 gives 43. Arcs of 128 and
  // above take several base-128 octets, and the space in the third golden is skipped by hex().
  for (const Case& c : {Case{{1, 3, 6, 1, 2, 1, 1, 3, 0}, "06082B06010201010300"},
                        {{0, 0}, "060100"},
                        {{2, 39, 127, 128, 16384, 4294967295u}, "060C777F8100818000 8FFFFFFF7F"}}) {
    BerWriteBuffer buf;
    ASSERT_TRUE(write_oid(buf, c.arcs));
    EXPECT_EQ(bytes_of(buf.bytes()), hex(c.golden));
  }
  // Refused inputs: a single arc, a first arc above 2, a second arc of 40 under first arc 1, and
  // no arcs at all.
  for (const auto& bad : {std::vector<uint32_t>{1}, {3, 1}, {1, 40}, {}}) {
    BerWriteBuffer buf;
    EXPECT_FALSE(write_oid(buf, bad));
    // A refused OID must leave nothing written in the buffer.
    EXPECT_EQ(buf.count(), 0u);
  }
}

TEST(BerWrite, Requests) {
  const std::vector<uint32_t> uptime{1, 3, 6, 1, 2, 1, 1, 3, 0};
  const OidView view(uptime);
  const B community{'p', 'u', 'b', 'l', 'i', 'c'};
  BerWriteBuffer buf;

  // One buffer serves every build, and each result is compared before the next build starts.
  auto next = build_getnext_request(1, community, 1, view, buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(
      bytes_of(*next),
      hex("3026 020101 04067075626C6963 A119 020101 020100 020100 300E 300C 06082B06010201010300 0500"));

  // Request id -1 must come out as the one-octet INTEGER content FF.
  auto get = build_get_request(0, community, -1, std::span<const OidView>(&view, 1), buf);
  ASSERT_TRUE(get);
  EXPECT_EQ(
      bytes_of(*get),
      hex("3026 020100 04067075626C6963 A019 0201FF 020100 020100 300E 300C 06082B06010201010300 0500"));

  // An empty community and no OIDs still give a complete message, with an empty var-bind list.
  auto empty = build_get_request(1, {}, 5, {}, buf);
  ASSERT_TRUE(empty);
  EXPECT_EQ(bytes_of(*empty), hex("3012 020101 0400 A00B 020105 020100 020100 3000"));

  const OidView two[] = {view, view};
  // Non-repeaters is 2 and max-repetitions is 2147483648, which needs five octets because its top
  // bit is set.
  auto bulk = build_getbulk_request(1, community, 7, two, 2, 2147483648u, buf);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bytes_of(*bulk), hex("3038 020101 04067075626C6963 A52B 020107 020102 02050080000000 301C 300C "
                                 "06082B06010201010300 0500 "
                                 "300C 06082B06010201010300 0500"));
}

TEST(BerWrite, RefusesWhatCannotBeWritten) {
  BerWriteBuffer buf;
  const std::vector<uint32_t> bad{1};
  const OidView v(bad);
  EXPECT_EQ(build_get_request(1, {}, 1, std::span<const OidView>(&v, 1), buf).error(),
            BuildError::InvalidOid);

  // 400 OIDs of 9 arcs are 5,600 bytes of bindings: more than the buffer.
  const std::vector<uint32_t> oid{1, 3, 6, 1, 2, 1, 1, 3, 0};
  // Each binding is 2 + 12 = 14 octets (sequence header, then OID and NULL), so 400 bindings make
  // 5,600.
  std::vector<OidView> many(400, OidView(oid));
  EXPECT_EQ(build_get_request(1, {}, 1, many, buf).error(), BuildError::TooLarge);
  // The buffer is usable again afterwards.
  EXPECT_TRUE(build_get_request(1, {}, 1, std::span<const OidView>(many.data(), 10), buf));
}

TEST(BerRead, Integers) {
  struct Case {
    const char* input;
    std::expected<int64_t, SnmpError> want;
  };
  // A long-form length 81 01 is accepted, and nine content octets overflow. A length octet of 80
  // and one announcing nine length octets are refused. Content shorter than its length, or a
  // length beyond the input, is invalid too.
  for (const Case& c : {Case{"0200", 0},
                        {"0201FF", -1},
                        {"02810105", 5},
                        {"0208FFFFFFFFFFFFFFFF", -1},
                        {"0209000000000000000001", std::unexpected(SnmpError::AsnIntOverflow)},
                        {"", std::unexpected(SnmpError::AsnEof)},
                        {"0401FF", std::unexpected(SnmpError::AsnWrongType)},
                        {"0280", std::unexpected(SnmpError::AsnInvalidLen)},
                        {"0289", std::unexpected(SnmpError::AsnInvalidLen)},
                        {"020201", std::unexpected(SnmpError::AsnInvalidLen)},
                        {"0284FFFFFFFF01", std::unexpected(SnmpError::AsnInvalidLen)}}) {
    const B in = hex(c.input);
    BerValueReader r(in);
    EXPECT_EQ(r.read_integer(0x02), c.want) << c.input;
  }
}

// What each value encoding reads as inside a var-bind (nothing: the list ends).
TEST(BerRead, Values) {
  using T = SnmpValue::Type;
  struct Case {
    const char* value;
    std::optional<T> type;
    uint64_t number = 0;
  };
  // A case without a type expects next_value to fail, and a number of 0 skips the value check.
  for (const Case& c : {
           // A five-octet Counter32 with a leading 00 reads like a four-octet one. An eight-octet
           // Unsigned32 keeps its low 32 bits. A nine-octet Counter64 is read only when its first
           // octet is 00.
           Case{"4104FFFFFFFF", T::Counter32, 4294967295u},
           {"410500FFFFFFFF", T::Counter32, 4294967295u},
           {"4304FFFFFFFF", T::Timeticks, 4294967295u},
           {"4208FFFFFFFF00000001", T::Unsigned32, 1},  // low 32 bits
           {"4608FFFFFFFFFFFFFFFF", T::Counter64, UINT64_MAX},
           {"460900FFFFFFFFFFFFFFFF", T::Counter64, UINT64_MAX},
           {"4609010000000000000000", std::nullopt},
           {"0500", T::Null},
           {"058100", T::Null},
           {"050100", std::nullopt},
           {"40040A000001", T::IpAddress},
           {"40050A00000100", std::nullopt},
           {"0101FF", std::nullopt},
           {"030100", std::nullopt},
           {"4700", std::nullopt},
           {"8000", T::NoSuchObject},
           {"8100", T::NoSuchInstance},
           {"8200", T::EndOfMibView},
           {"A400", T::Constructed},
           {"2400", T::Constructed},
           {"4400", T::Opaque},
           {"3100", T::Set},
       }) {
    const B in = hex(c.value);
    BerValueReader r(in);
    auto v = r.next_value();
    ASSERT_EQ(v.has_value(), c.type.has_value()) << c.value;
    if (!v) continue;
    EXPECT_EQ(v->type, *c.type) << c.value;
    if (c.number) {
      EXPECT_EQ(v->unsigned_value, c.number) << c.value;
    }
    // Every accepted value must consume the whole input.
    EXPECT_TRUE(r.empty()) << c.value;
  }
}

TEST(BerRead, OidArcs) {
  struct Case {
    const char* content;
    std::expected<std::vector<uint32_t>, SnmpError> want;
  };
  // "2B" gives two arcs and each "01" adds one, so max_content has 2 + 126 = 128 arcs. too_many,
  // with 129 arcs, must be refused.
  std::string max_content = "2B";
  for (int i = 0; i < 126; ++i) max_content += "01";
  const std::string too_many = max_content + "01";
  std::vector<uint32_t> max_arcs{1, 3};
  max_arcs.insert(max_arcs.end(), 126, 1);
  for (const Case& c : {
           // Lenient cases that are accepted: a first octet that yields first arc 3, an arc padded
           // with leading 80 octets, and an arc of 2^32 cut to 32 bits. An arc cut off partway is
           // a parse error, and empty content is an invalid length.
           Case{"2B0601", std::vector<uint32_t>{1, 3, 6, 1}},
           {"00", std::vector<uint32_t>{0, 0}},  // zeroDotZero is a valid OID
           {"2B", std::vector<uint32_t>{1, 3}},
           {"7801", std::vector<uint32_t>{3, 0, 1}},
           {"2B8080808001", std::vector<uint32_t>{1, 3, 1}},
           {"2B9080808000", std::vector<uint32_t>{1, 3, 0}},  // 2^32 keeps its low 32 bits
           {"", std::unexpected(SnmpError::AsnInvalidLen)},
           {"2B86", std::unexpected(SnmpError::AsnParseError)},
           {max_content.c_str(), max_arcs},
           {too_many.c_str(), std::unexpected(SnmpError::AsnEof)},
       }) {
    const B in = hex(c.content);
    OidStore store;
    auto got = decode_oid_arcs(OidBytes{in}, store);
    if (!c.want) {
      EXPECT_EQ(got.error(), c.want.error()) << c.content;
    } else {
      ASSERT_TRUE(got) << c.content;
      EXPECT_EQ(std::vector<uint32_t>(got->begin(), got->end()), *c.want) << c.content;
    }
  }
  // oid_display turns a decode failure into text naming the error instead of failing.
  EXPECT_EQ(oid_display(OidBytes{hex("2B06010201010300")}), "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(oid_display(OidBytes{hex("2B86")}), "Invalid OID: AsnParseError");
  EXPECT_EQ(oid_display(OidBytes{}), "Invalid OID: AsnInvalidLen");
}

// Parses a datagram and lists the value types of its var-binds in order. A failed parse fails the
// test and gives an empty list.
std::vector<SnmpValue::Type> types_of(const B& datagram) {
  auto m = ParsedSnmpMessage::parse(datagram);
  EXPECT_TRUE(m);
  std::vector<SnmpValue::Type> out;
  if (!m) return out;
  while (auto vb = m->varbinds.next()) out.push_back(vb->value.type);
  return out;
}

TEST(BerRead, ExceptionValuesDoNotHideLaterBindings) {
  using T = SnmpValue::Type;
  const std::string b = "300C06082B06010201010300";  // binding prefix without its value
  // A GET whose first binding is noSuchObject still shows the second.
  EXPECT_EQ(types_of(response("300C06082B060102010103008000 300D06082B06010201010300020105")),
            (std::vector<T>{T::NoSuchObject, T::Integer}));
  // A GETBULK whose third binding is endOfMibView: the first two, then it.
  EXPECT_EQ(types_of(response("300D06082B06010201010300020101 300D06082B06010201010300020102 "
                              "300C06082B060102010103008200")),
            (std::vector<T>{T::Integer, T::Integer, T::EndOfMibView}));
  // BOOLEAN, a 9-octet Counter64 and a 5-octet IpAddress still end the list.
  EXPECT_EQ(types_of(response("300D06082B060102010103000101FF 300D06082B06010201010300020101")),
            (std::vector<T>{}));
  // The malformed Counter64 in the second binding ends the list after the first Integer.
  EXPECT_EQ(
      types_of(response("300D06082B06010201010300020101 3015 06082B06010201010300 4609010000000000000000")),
      (std::vector<T>{T::Integer}));
  EXPECT_EQ(types_of(response("300F06082B06010201010300 40050A00000100")), (std::vector<T>{}));
  // An empty OID is accepted inside a binding.
  EXPECT_EQ(types_of(response("30050600020101")), (std::vector<T>{T::Integer}));
}

TEST(BerRead, ParseMessage) {
  const B ok = response("300C06082B060102010103000500");
  auto m = ParsedSnmpMessage::parse(ok);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(std::string(m->community.begin(), m->community.end()), "public");
  EXPECT_EQ(m->message_type, PduTag::Response);
  EXPECT_EQ(m->req_id, 1);
  EXPECT_EQ(m->error_status, 0u);

  // Octets after the message do not count.
  B trailing = ok;
  // Two extra octets after the outer sequence must be ignored by both the parser and the
  // request-id scan.
  trailing.push_back(0xFF);
  trailing.push_back(0x00);
  EXPECT_TRUE(ParsedSnmpMessage::parse(trailing));
  EXPECT_EQ(read_v1_request_id(trailing), 1);

  struct Case {
    B datagram;
    SnmpError want;
  };
  B wrong_pdu = ok;
  // Offset 13 is the PDU tag: 2 octets of outer header, 3 of version and 8 of community. 0xA4
  // placed there must be refused as a wrong type.
  wrong_pdu[13] = 0xA4;
  // Refused cases: empty input, an outer tag other than 30, and an empty sequence. Versions 2, 3
  // and -1 are refused, as is a negative error-status. So are messages cut off after the version,
  // the community or the PDU tag, and an outer length longer than the input.
  for (const Case& c : {
           Case{{}, SnmpError::AsnEof},
           {hex("3100"), SnmpError::AsnWrongType},
           {hex("3000"), SnmpError::AsnEof},
           {response("", "020100", "020102"), SnmpError::UnsupportedVersion},
           {response("", "020100", "020103"), SnmpError::UnsupportedVersion},
           {response("", "020100", "0201FF"), SnmpError::UnsupportedVersion},
           {wrong_pdu, SnmpError::AsnWrongType},
           {response("", "0201FF"), SnmpError::ValueOutOfRange},
           {hex("300B 020101 04067075626C6963"), SnmpError::AsnEof},
           {hex("3005 020101 0400"), SnmpError::AsnEof},
           {hex("3006 020101 0400 A2"), SnmpError::AsnEof},
           {hex("3010 020101 04067075626C6963 A2"), SnmpError::AsnInvalidLen},
       }) {
    EXPECT_EQ(ParsedSnmpMessage::parse(c.datagram).error(), c.want);
  }

  // request-id 2^31 is refused by the parser, read as -2^31 by the scan.
  const B big_id = hex("301B 020101 04067075626C6963 A20E 02050080000000 020100 020100 3000");
  // This request-id INTEGER holds 2^31 in five octets.
  EXPECT_EQ(ParsedSnmpMessage::parse(big_id).error(), SnmpError::ValueOutOfRange);
  EXPECT_EQ(read_v1_request_id(big_id), INT32_MIN);
}

TEST(BerRead, HeaderScans) {
  // The scan does not look at the PDU's tag.
  const B odd_tag = hex("3017 020101 04067075626C6963 0A0A 02022710 020100 020100 3000");
  // Tag 0A is not a PDU tag, yet the scan still returns the request-id 10000.
  EXPECT_EQ(read_v1_request_id(odd_tag), 10000);
  // A v3 header: version 3, then the header data whose first INTEGER is the msgID.
  const B v3 = hex("3012 020103 300D 02030186A0 02030100000401040201 03");
  // The v1 scan refuses a v3 header, and the v3 scan returns its msgID. The v3 scan refuses a v2c
  // message in turn.
  EXPECT_EQ(read_v1_request_id(v3).error(), SnmpError::UnsupportedVersion);
  EXPECT_EQ(read_v3_msg_id(v3), 100000);
  EXPECT_EQ(read_v3_msg_id(response("")).error(), SnmpError::UnsupportedVersion);
  // Scan errors: empty input, a sequence whose length exceeds the input, and a v3 header whose
  // header data sequence is empty.
  EXPECT_EQ(read_v1_request_id({}).error(), SnmpError::AsnEof);
  EXPECT_EQ(read_v3_msg_id(hex("3010 020101")).error(), SnmpError::AsnInvalidLen);
  EXPECT_EQ(read_v3_msg_id(hex("3005 020103 3000")).error(), SnmpError::AsnEof);
}

}  // namespace
}  // namespace va::snmp
