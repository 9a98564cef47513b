/*
 * Tests the encoding of Value trees, where every value is a count, a one-character tag and a
 * payload, and arrays and objects nest further values. The helpers encoded and decoded turn values
 * into hex and hex into values. Golden, malformed and lenient cases are table-driven, while
 * round-trip tests compare debug text and digest. Hand-built rows feed the decoder keys out of
 * order and repeated, to check that the key sharing it keeps across rows and decodes never changes
 * results. The last tests bound nesting depth, reservations and the date-time text form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "protocol/src/wire/value_codec.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

using test::hex;
using test::to_hex;
using Kind = WireError::Kind;

// A failed encode is recorded as a test failure, but the hex of whatever was written is still
// returned so the caller's byte comparison runs.
std::string encoded(const Value& v) {
  WireWriter w;
  auto r = encode_value(w, v);
  EXPECT_TRUE(r.has_value());
  return to_hex(w.bytes());
}

// Parses the hex and decodes a single value from its start; trailing bytes are not checked here.
Result<Value> decoded(std::string_view hex_text) {
  auto bytes = hex(hex_text);
  WireReader r(bytes);
  return decode_value(r);
}

// Builds the day number of 2024-05-01, 12 × 3600 = 43200 seconds into that day, and the given
// nanoseconds.
DateTime noon_2024_05_01(uint32_t nanos) {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, nanos);
}

// Each form begins 02 01 and a tag letter: n null, i integer, b boolean, s string, f float, y
// bytes, t timestamp, a array, o object. The timestamp payload is the length 0x14 = 20 followed by
// that many ASCII bytes, and -1 in the array zigzags to 01. The object built as b then a is
// written as a then b.
TEST(WireValue, GoldenForms) {
  struct Case {
    const char* name;
    Value value;
    const char* bytes;
  };
  const Case cases[] = {
      {"null", Value::null(), "02 01 6E"},
      {"integer 1", Value::from_i64(1), "02 01 69 02"},
      {"boolean true", Value::from_bool(true), "02 01 62 01"},
      {"empty string", Value::from_string(""), "02 01 73 00"},
      {"string", Value::from_string("ab"), "02 01 73 02 61 62"},
      {"float 1.5", Value::from_f64(1.5), "02 01 66 00 00 00 00 00 00 F8 3F"},
      {"bytes", Value::from_bytes(std::string_view("\x00\xFF", 2)), "02 01 79 02 00 FF"},
      {"timestamp", Value::from_datetime(noon_2024_05_01(0)),
       "02 01 74 14 32 30 32 34 2D 30 35 2D 30 31 54 31 32 3A 30 30 3A 30 30 5A"},
      {"array", Value::from_vec({Value::from_i64(-1), Value::null()}), "02 01 61 02 02 01 69 01 02 01 6E"},
      {"object in key order", Value::from_pairs({{"b", Value::from_i64(2)}, {"a", Value::from_bool(false)}}),
       "02 01 6F 02 01 61 02 01 62 00 01 62 02 01 69 04"},
  };
  // The decoder is fed the golden bytes, not the encoder's output, so a mistake shared by both
  // directions still shows.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.value), c.bytes) << c.name;
    auto back = decoded(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display();
    EXPECT_EQ(back->debug(), c.value.debug()) << c.name;
  }
}

// Keys are given out of sorted order, including an uppercase B and the empty key. The four
// timestamps differ only in nanoseconds, so fractions of 0, 3, 6 and 9 digits are all written.
Value sample_of_every_kind() {
  return Value::from_pairs({
      {"zeta", Value::from_string("last key")},
      {"B", Value::from_bytes(std::string_view("\x01\x02\x00", 3))},
      {"ab", Value::from_i64(std::numeric_limits<int64_t>::min())},
      {"a", Value::from_f64(-0.0)},
      {"inf", Value::from_f64(-std::numeric_limits<double>::infinity())},
      {"t0", Value::from_datetime(noon_2024_05_01(0))},
      {"t3", Value::from_datetime(noon_2024_05_01(500'000'000))},
      {"t6", Value::from_datetime(noon_2024_05_01(500'000))},
      {"t9", Value::from_datetime(noon_2024_05_01(5))},
      {"bool", Value::from_bool(false)},
      {"nested", Value::from_vec({Value::from_vec({}), Value::from_object(Object()), Value::null(),
                                  Value::from_string("ünïcödé \"quoted\"\n")})},
      {"", Value::from_f64(1e300)},
  });
}

// Beside matching debug text and digest, the decoder must consume the whole buffer. The sign of
// -0.0 is checked with signbit because -0.0 compares equal to 0.0.
TEST(WireValue, EveryKindRoundTrips) {
  Value v = sample_of_every_kind();
  WireWriter w;
  ASSERT_TRUE(encode_value(w, v).has_value());
  WireReader r(w.bytes());
  auto back = decode_value(r);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(back->debug(), v.debug());
  EXPECT_EQ(back->digest(), v.digest());
  // -0.0 keeps its sign and the infinity its value.
  EXPECT_TRUE(std::signbit(*back->as_object()->find("a")->as_f64()));
  EXPECT_EQ(*back->as_object()->find("inf")->as_f64(), -std::numeric_limits<double>::infinity());
}

// A fixed seed makes the 500 trees reproducible. Up to depth 4 the switch draws from nine cases
// including arrays and objects; deeper it draws only from the seven leaf cases, so each tree ends.
// Object keys come only from a to d, so a row often repeats a key.
TEST(WireValue, RandomValuesRoundTrip) {
  std::mt19937_64 rng(42);
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (rng() % (depth > 4 ? 7 : 9)) {
      case 0: return Value::from_i64(static_cast<int64_t>(rng()));
      case 1: return Value::from_f64(std::bit_cast<double>(rng()));  // NaN patterns become 0.0
      case 2: return Value::from_bool(rng() & 1);
      case 3: {
        std::string s(rng() % 20, 'x');
        for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
        return Value::from_string(s);
      }
      case 4: {
        std::string s(rng() % 20, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return Value::from_bytes(std::string_view(s));
      }
      case 5: {
        // The result is dereferenced unchecked, so the drawn seconds and nanoseconds must stay in
        // the range from_unix accepts.
        auto dt = DateTime::from_unix(static_cast<int64_t>(rng() % 253402300799ull),
                                      static_cast<uint32_t>(rng() % 1'000'000'000));
        return Value::from_datetime(*dt);
      }
      case 6: return Value::null();
      case 7: {
        Array a;
        for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) a.push_back(make(depth + 1));
        return Value::from_vec(std::move(a));
      }
      default: {
        std::vector<std::pair<Text, Value>> pairs;
        for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
          pairs.emplace_back(Text(std::string(1, static_cast<char>('a' + rng() % 4))), make(depth + 1));
        }
        return Value::from_pairs(std::move(pairs));
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    Value v = make(0);
    WireWriter w;
    ASSERT_TRUE(encode_value(w, v).has_value());
    WireReader r(w.bytes());
    auto back = decode_value(r);
    ASSERT_TRUE(back.has_value()) << v.debug();
    ASSERT_EQ(back->debug(), v.debug());
    ASSERT_EQ(r.remaining(), 0u);
  }
}

// Each row uses all 40 keys, in a different order. 7 and 40 share no factor, so k * 7 + row walks
// every residue mod 40; with k = 1, row 0 uses KEY7 and row 1 KEY8. Each row also ends with the
// empty key.
TEST(WireValue, RowsWithRepeatedAndManyDistinctKeysRoundTrip) {
  // Rows sharing keys, and more distinct keys than the decoder keeps shared.
  Array rows;
  for (int row = 0; row < 3; ++row) {
    std::vector<std::pair<Text, Value>> pairs;
    for (int k = 0; k < 40; ++k) {
      pairs.emplace_back(Text("{#KEY" + std::to_string((k * 7 + row) % 40) + "}"),
                         Value::from_i64(row * 100 + k));
    }
    pairs.emplace_back(Text(""), Value::from_string("empty key"));
    rows.push_back(Value::from_pairs(std::move(pairs)));
  }
  Value v = Value::from_vec(std::move(rows));
  WireWriter w;
  ASSERT_TRUE(encode_value(w, v).has_value());
  WireReader r(w.bytes());
  auto back = decode_value(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->debug(), v.debug());
}

// The wire form of an array of objects whose entries are written in the
// given order, as a peer that does not sort its keys (or repeats one) sends.
using Entries = std::vector<std::pair<std::string, Value>>;
// Writes the array and object headers by hand (count 2, tag length 1, tag letter) instead of
// encoding a Value. The bytes therefore carry the entries exactly as listed, unsorted and with any
// repeats.
Bytes rows_in_order(const std::vector<Entries>& rows) {
  WireWriter w;
  w.write_u8(2);
  w.write_u8(1);
  w.write_u8('a');
  w.write_count(rows.size());
  for (const Entries& row : rows) {
    w.write_u8(2);
    w.write_u8(1);
    w.write_u8('o');
    w.write_count(row.size());
    for (const auto& [key, value] : row) {
      w.write_text(key);
      EXPECT_TRUE(encode_value(w, value).has_value());
    }
  }
  return w.take();
}

// Builds the expected value, which is the same entries passed through from_pairs and is what
// decoding the hand-written bytes must equal.
Value rows_as_built(const std::vector<Entries>& rows) {
  Array out;
  for (const Entries& row : rows) {
    std::vector<std::pair<Text, Value>> pairs;
    for (const auto& [key, value] : row) pairs.emplace_back(Text(key), value);
    out.push_back(Value::from_pairs(std::move(pairs)));
  }
  return Value::from_vec(std::move(out));
}

// A decode failure is recorded and replaced by an empty Value, so the caller's comparison also
// fails rather than dereferencing an error.
Value decode_bytes(const Bytes& bytes) {
  WireReader r(bytes);
  auto v = decode_value(r);
  EXPECT_TRUE(v.has_value()) << v.error().display();
  return v ? *v : Value();
}

TEST(WireValue, KeyOrderSeenEarlierNeverHidesKeysOutOfOrder) {
  // The decoder remembers, across rows and across decodes on one thread,
  // which keys it found in order; rows that break that order, repeat a key,
  // or come after the keys were displaced by others must still be sorted.
  const Value i = Value::from_i64(1);
  const Value j = Value::from_i64(2);
  Entries many;
  for (int k = 0; k < 40; ++k) many.emplace_back("m" + std::to_string(k), i);
  const std::string long_key(300, 'q');
  // Decode 0 reorders three keys in later rows, and decode 1 swaps two keys and then repeats b.
  // Decode 2 is a lone out-of-order row after the earlier decodes, and decode 3 puts forty other
  // keys between rows. Decodes 4 and 5 use a 300-byte key and the empty key.
  const std::vector<std::vector<Entries>> decodes = {
      {{{"a", i}, {"b", j}, {"c", i}}, {{"a", i}, {"c", j}, {"b", i}}, {{"c", i}, {"b", j}, {"a", i}}},
      {{{"a", i}, {"b", j}}, {{"b", i}, {"a", j}}, {{"a", i}, {"b", j}}, {{"b", i}, {"b", j}}},
      {{{"b", i}, {"a", j}}},
      {many, {{"b", j}, {"a", i}}, many, {{"a", j}, {"a", i}, {"b", j}}},
      {{{long_key, i}, {"a", j}}, {{"a", i}, {long_key, j}}, {{long_key, i}, {long_key, j}}},
      {{{"", i}, {"a", j}}, {{"a", i}, {"", j}}, {{"", i}, {"", j}}},
  };
  // All decodes run in order on this one thread, so whatever the decoder carries from one decode
  // into the next is exercised.
  for (std::size_t d = 0; d < decodes.size(); ++d) {
    EXPECT_EQ(decode_bytes(rows_in_order(decodes[d])).debug(), rows_as_built(decodes[d]).debug())
        << "decode " << d;
  }
}

TEST(WireValue, SharedKeysOutliveTheDecoderThatKeptThem) {
  // Many rows of the same keys, then enough other keys to displace them all
  // from the decoder: the rows read first keep their keys whole.
  std::vector<Entries> table;
  for (int row = 0; row < 150; ++row) {
    Entries e;
    for (int k = 0; k < 6; ++k)
      e.emplace_back("{#COLUMN" + std::to_string(k) + "}", Value::from_i64(row * 10 + k));
    table.push_back(std::move(e));
  }
  // The expected text is built before any decode, so it cannot depend on decoder state.
  const std::string expected = rows_as_built(table).debug();
  Value first = decode_bytes(rows_in_order(table));
  std::vector<Entries> others(3);
  // Forty other keys are spread round-robin over three rows of 14, 13 and 13, decoded five times,
  // and the results are discarded.
  for (int k = 0; k < 40; ++k)
    others[k % 3].emplace_back("other" + std::to_string(k), Value::from_string("x"));
  for (int round = 0; round < 5; ++round) decode_bytes(rows_in_order(others));
  EXPECT_EQ(first.debug(), expected);
  Value second = decode_bytes(rows_in_order(table));
  // first is released before second is checked, so second must not depend on anything first held.
  first = Value();
  EXPECT_EQ(second.debug(), expected);
}

TEST(WireValue, MalformedValuesFailWithTheirKind) {
  struct Case {
    const char* name;
    const char* bytes;
    Kind kind;
  };
  // Count 0 and unknown or uppercase tags are rejected, and t is the tag whose count-1 form
  // without payload is refused. A tag of five bytes, an empty tag or a non-UTF-8 tag fails as
  // InvalidCharacter, while é is a valid character and is Rejected as an unknown tag. The array
  // count FF×8 7F is 2^63 - 1 with only a few bytes behind it.
  const Case cases[] = {
      {"count 0", "00 01 73 00", Kind::Rejected},
      {"tag x", "02 01 78 00", Kind::Rejected},
      {"tag S (tags are case-sensitive)", "02 01 53 00", Kind::Rejected},
      {"tag t without payload", "01 01 74", Kind::Rejected},
      {"tag of five bytes", "02 05 73 73 73 73 73 00", Kind::InvalidCharacter},
      {"empty tag", "02 00", Kind::InvalidCharacter},
      {"tag not utf-8", "02 01 FF", Kind::InvalidCharacter},
      {"multi-byte tag", "02 02 C3 A9", Kind::Rejected},
      {"float NaN", "02 01 66 00 00 00 00 00 00 F8 7F", Kind::Rejected},
      {"boolean 02", "02 01 62 02", Kind::InvalidBoolean},
      {"string not utf-8", "02 01 73 01 FF", Kind::InvalidUtf8},
      {"string cut short", "02 01 73 04 61", Kind::EndOfInput},
      {"integer cut short", "02 01 69 FF", Kind::EndOfInput},
      {"float cut short", "02 01 66 00 00", Kind::EndOfInput},
      {"timestamp text not a date", "02 01 74 03 61 62 63", Kind::Rejected},
      {"timestamp with trailing text",
       "02 01 74 15 32 30 32 34 2D 30 35 2D 30 31 54 31 32 3A 30 30 3A 30 30 5A 58", Kind::Rejected},
      {"array count far beyond the input", "02 01 61 FF FF FF FF FF FF FF FF 7F 02 01 6E", Kind::EndOfInput},
      {"object key not utf-8", "02 01 6F 01 01 FF 02 01 6E", Kind::InvalidUtf8},
      {"empty input", "", Kind::EndOfInput},
  };
  // ASSERT_FALSE streams v->debug() only when the assertion fails, that is, only when decoding
  // unexpectedly succeeded.
  for (const auto& c : cases) {
    auto v = decoded(c.bytes);
    ASSERT_FALSE(v.has_value()) << c.name << " read as " << v->debug();
    EXPECT_EQ(v.error().kind(), c.kind) << c.name << ": " << v.error().display();
  }
}

TEST(WireValue, LenientForms) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* debug;
  };
  // A tag of two letters counts as its first letter. A later duplicate key replaces the earlier
  // one, even with another key between them, and keys are sorted after reading. Null ignores a
  // count other than 2, and a +02:00 offset becomes 10:00Z.
  const Case cases[] = {
      {"two-letter tag reads as its first letter", "02 02 73 78 02 68 69", "String(\"hi\")"},
      {"positive infinity", "02 01 66 00 00 00 00 00 00 F0 7F", "Float(inf)"},
      {"duplicate key keeps the second value", "02 01 6F 02 01 6B 02 01 69 02 01 6B 02 01 69 04",
       "Object({\"k\": Integer(2)})"},
      {"keys out of order are sorted", "02 01 6F 02 01 62 02 01 69 02 01 61 02 01 69 04",
       "Object({\"a\": Integer(2), \"b\": Integer(1)})"},
      {"duplicate keys apart keep the later value",
       "02 01 6F 03 01 6B 02 01 69 02 01 61 02 01 69 04 01 6B 02 01 69 06",
       "Object({\"a\": Integer(2), \"k\": Integer(3)})"},
      {"null with a larger count", "05 01 6E", "Null"},
      {"offset date-time is converted to UTC",
       "02 01 74 19 32 30 32 34 2D 30 35 2D 30 31 54 31 32 3A 30 30 3A 30 30 2B 30 32 3A 30 30",
       "Timestamp(2024-05-01T10:00:00Z)"},
      // Count 1: a tag without payload.
      {"a without payload", "01 01 61", "Array([])"},
      {"b without payload", "01 01 62", "Boolean(false)"},
      {"f without payload", "01 01 66", "Float(0.0)"},
      {"i without payload", "01 01 69", "Integer(0)"},
      {"n without payload", "01 01 6E", "Null"},
      {"o without payload", "01 01 6F", "Object({})"},
      {"s without payload is Null", "01 01 73", "Null"},
      {"y without payload", "01 01 79", "Bytes(b\"\")"},
  };
  for (const auto& c : cases) {
    auto v = decoded(c.bytes);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().display();
    EXPECT_EQ(v->debug(), c.debug) << c.name;
  }
}

// Returns depth levels in all: a Null wrapped in depth - 1 single-element arrays, so depth 1 is
// just Null.
Value nested_arrays(int depth) {
  Value v = Value::null();
  for (int i = 1; i < depth; ++i) v = Value::from_vec({v});
  return v;
}

TEST(WireValue, NestingIsBoundedOnBothSides) {
  // 128 levels (127 arrays around a Null) go both ways.
  WireWriter ok;
  ASSERT_TRUE(encode_value(ok, nested_arrays(kMaxValueDepth)).has_value());
  WireReader r(ok.bytes());
  EXPECT_TRUE(decode_value(r).has_value());

  // One more level: the writer refuses it, so nothing unreadable is sent or cached.
  WireWriter deep;
  auto w = encode_value(deep, nested_arrays(kMaxValueDepth + 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Kind::TooDeep);

  // The same through objects.
  Value obj = Value::null();
  // kMaxValueDepth objects around a Null make kMaxValueDepth + 1 levels, one past the limit.
  for (int i = 1; i <= kMaxValueDepth; ++i) obj = Value::from_pairs({{"k", obj}});
  WireWriter deep_obj;
  EXPECT_EQ(encode_value(deep_obj, obj).error().kind(), Kind::TooDeep);

  // And the reader refuses hand-made input one level deeper.
  std::vector<uint8_t> bytes;
  // Each 02 01 61 01 opens a one-element array, so kMaxValueDepth of them plus the final Null is
  // one level too many. The reader reports Rejected where the writer reports TooDeep.
  for (int i = 0; i < kMaxValueDepth; ++i) bytes.insert(bytes.end(), {0x02, 0x01, 'a', 0x01});
  bytes.insert(bytes.end(), {0x02, 0x01, 'n'});
  WireReader rr(bytes);
  auto v = decode_value(rr);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), Kind::Rejected);
}

// The buffer holds only array openings and no final value. Reading to the end would give
// EndOfInput, so Rejected at a small position shows the depth limit stopped the decoder.
TEST(WireValue, EightMebibytesOfNestedOpeningsAreRefusedQuickly) {
  std::vector<uint8_t> bytes;
  bytes.reserve(8 << 20);
  while (bytes.size() + 4 <= (8u << 20)) bytes.insert(bytes.end(), {0x02, 0x01, 'a', 0x01});
  WireReader r(bytes);
  auto v = decode_value(r);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), Kind::Rejected);
  EXPECT_LT(r.position(), 4u * (kMaxValueDepth + 2));  // stopped at the limit, not at the end
}

// From these cases, nothing is reserved when the count exceeds the bytes left; otherwise the
// reservation is capped at 1 MiB of items. For example, 8,000,000 items of 24 bytes reserve (1 <<
// 20) / 24 = 43690. With a fourth argument of 3, 40 × 3 = 120 exceeds 100 and gives 0, while 30 ×
// 3 = 90 fits.
TEST(WireValue, ReservationsAreBoundedByInputAndMemory) {
  EXPECT_EQ(reserve_for_count(10, 24, 100), 10u);
  EXPECT_EQ(reserve_for_count(1'000, 24, 100), 0u);  // more items than bytes left: nothing
  EXPECT_EQ(reserve_for_count(8'000'000, 24, 8'000'000), (1u << 20) / 24);
  EXPECT_EQ(reserve_for_count(UINT64_MAX, 1, SIZE_MAX), 1u << 20);
  EXPECT_EQ(reserve_for_count(40, 24, 100, 3), 0u);  // 40 values cannot fit in 100 bytes
  EXPECT_EQ(reserve_for_count(30, 24, 100, 3), 30u);
  // Nested containers get a smaller budget each: 128 levels of arrays that
  // all claim millions of items reserve at most 2 MiB, not 128 MiB.
  EXPECT_EQ(reserve_for_count(2'000'000, 24, 8'000'000, 3, 2), (16u << 10) / 24);
}

// A leap second is seconds-of-day 86399 with one billion nanoseconds or more, printed as :60 with
// the remainder as its fraction. Fractions use 3, 6 or 9 digits. Years above 9999 get a plus sign
// and five digits, and negative years a minus sign and four.
TEST(WireDateTime, TextForms) {
  struct Case {
    DateTime dt;
    const char* text;
  };
  auto day = [](int32_t y, uint32_t m, uint32_t d) {
    return static_cast<int32_t>(days_from_civil({y, m, d}));
  };
  const Case cases[] = {
      {noon_2024_05_01(0), "2024-05-01T12:00:00Z"},
      {noon_2024_05_01(500'000'000), "2024-05-01T12:00:00.500Z"},
      {noon_2024_05_01(500'000), "2024-05-01T12:00:00.000500Z"},
      {noon_2024_05_01(5), "2024-05-01T12:00:00.000000005Z"},
      {DateTime(day(2016, 12, 31), 86399, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {DateTime(day(2016, 12, 31), 86399, 1'250'000'000), "2016-12-31T23:59:60.250Z"},
      {DateTime(day(0, 1, 1), 0, 0), "0000-01-01T00:00:00Z"},
      {DateTime(day(9999, 12, 31), 86399, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {DateTime(day(10000, 1, 1), 0, 0), "+10000-01-01T00:00:00Z"},
      {DateTime(day(-1, 1, 1), 3661, 0), "-0001-01-01T01:01:01Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_time_text(c.dt), c.text);
    EXPECT_EQ(c.dt.to_rfc3339(), c.text) << "the value module writes the same text";
    WireWriter w;
    ASSERT_TRUE(encode_date_time(w, c.dt).has_value());
    // The wire form is the text's length as one byte followed by its characters; every text here
    // is under 128 bytes.
    auto expected = test::concat({static_cast<uint8_t>(std::string_view(c.text).size())}, c.text);
    EXPECT_EQ(to_hex(w.bytes()), to_hex(expected));
  }
  // Every text written for the years 0 to 9999 reads back to the same instant.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // About one draw in three gives zero nanoseconds, so the form without a fraction is covered;
    // otherwise rng is called again for the nanoseconds.
    DateTime dt(day(0, 1, 1) + static_cast<int32_t>(rng() % 3652425), static_cast<uint32_t>(rng() % 86400),
                static_cast<uint32_t>(rng() % 3 == 0 ? 0 : rng() % 1'000'000'000));
    WireWriter w;
    ASSERT_TRUE(encode_date_time(w, dt).has_value());
    WireReader r(w.bytes());
    auto back = decode_date_time(r);
    ASSERT_TRUE(back.has_value()) << date_time_text(dt);
    ASSERT_EQ(*back, dt) << date_time_text(dt);
  }
}

}  // namespace
}  // namespace va::wire
