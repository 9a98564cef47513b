/*
 * Checks the packet codec against fixed byte sequences for packets and frames, and maps malformed
 * inputs to their error kind. It also round-trips one of every event kind and every message type,
 * and checks expression events that come back in read-back form. Comparisons go through the shared
 * test helpers (hex, concat, to_hex, expect_round_trip) and through the Plain debug text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "core/src/expr/expr.hpp"
#include "core/src/value/float_text.hpp"
#include "core/tests/expr/read_back.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"
#include "protocol/tests/wire/whole_floats.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

using test::concat;
using test::expect_round_trip;
using test::hex;
using test::to_hex;
using Kind = WireError::Kind;

// A midday timestamp whose optional nanoseconds let events differ in their sub-second part.
DateTime noon_2024_05_01(uint32_t nanos = 0) {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, nanos);
}

// Each case must encode to exactly its bytes and decode back to an equal packet. Packets are
// compared by their Plain debug text. The first byte is the id marker: with an id it is 01
// followed by the id (Ping with id 1 is 01 01 08), and without one it is 00 (00 08).
TEST(WirePacket, GoldenPackets) {
  struct Case {
    const char* name;
    Packet packet;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"Ping with id 1", {1, msg::Ping{}}, hex("01 01 08")},
      {"Ping without id", {std::nullopt, msg::Ping{}}, hex("00 08")},
      {"Pong answering id 5", {5, msg::Pong{}}, hex("01 05 09")},
      {"ScheduleItem",
       {7, msg::ScheduleItem{ItemId::item(42), SourceType::Snmp, {}, {3, -1}, 60}},
       hex("01 07 01 01 54 12 00 02 06 01 3C")},
      {"Event Skip", {std::nullopt, msg::Event{SkipEvent{ItemId::item(5)}}}, hex("00 05 06 01 0A")},
      {"GetLastRunAt", {1, msg::GetLastRunAt{ItemId::item_discovery_rule(300)}}, hex("01 01 0B 02 D8 04")},
      {"Error Not found", {9, msg::Error{"Not found"}}, concat(hex("01 09 07 09"), "Not found")},
      {"SetItemInterval with the largest interval",
       {std::nullopt, msg::SetItemInterval{ItemId::none(), std::numeric_limits<uint32_t>::max()}},
       hex("00 0E 00 FF FF FF FF 0F")},
      {"UnscheduleItem of a negative id",
       {std::nullopt, msg::UnscheduleItem{ItemId::network_discovery_rule(-3)}},
       hex("00 03 03 05")},
      {"AddConfig",
       {std::nullopt, msg::AddConfig{-1, Object::from_pairs({{"x", Value::null()}})}},
       hex("00 04 01 01 01 78 02 01 6E")},
      {"DateTime", {0, msg::DateTime{noon_2024_05_01()}}, concat(hex("01 00 0D 14"), "2024-05-01T12:00:00Z")},
      {"NetworkDiscovery over IPv4",
       {std::nullopt, msg::Event{NetworkDiscoveryEvent{ItemId::item(1), asio::ip::make_address("10.0.0.1"),
                                                       Value::from_bool(true)}}},
       hex("00 05 02 01 02 00 0A 00 00 01 02 01 62 01")},
      {"TriggeredOrError",
       {std::nullopt, msg::Event{TriggeredOrErrorEvent{ItemId::item(1), true, false}}},
       hex("00 05 09 01 02 01 00")},
      {"Close", {std::nullopt, msg::Close{}}, hex("00 12")},
  };
  // Hex strings are compared rather than raw vectors, so a failure prints readable bytes.
  for (const auto& c : cases) {
    auto bytes = encode_packet(c.packet);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(to_hex(*bytes), to_hex(c.bytes)) << c.name;
    auto back = decode_packet(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display();
    EXPECT_EQ(debug(*back, DebugMode::Plain), debug(c.packet, DebugMode::Plain)) << c.name;
  }
}

// A frame is the packet's length as four big-endian bytes followed by the packet: the 3-byte Ping
// with id 1 becomes 00 00 00 03 01 01 08.
TEST(WirePacket, GoldenFrames) {
  struct Case {
    Packet packet;
    const char* frame;
  };
  const Case cases[] = {
      {{1, msg::Ping{}}, "00 00 00 03 01 01 08"},
      {{std::nullopt, msg::Ping{}}, "00 00 00 02 00 08"},
      {{7, msg::ScheduleItem{ItemId::item(42), SourceType::Snmp, {}, {3, -1}, 60}},
       "00 00 00 0B 01 07 01 01 54 12 00 02 06 01 3C"},
  };
  for (const auto& c : cases) {
    auto frame = encode_frame(encode_packet(c.packet).value());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(to_hex(*frame), c.frame);
  }
}

// Every input must be refused, and with the exact error kind. Index 19 (0x13) is one past the last
// message: the messages list has 19 entries, 0 to 18. A five-byte varint ending in 0F is the
// largest 32-bit value. A fifth byte of 10, or one with the continuation bit set, is
// VarintTooLong. Counts larger than the remaining input fail as EndOfInput.
TEST(WirePacket, MalformedPacketsFailWithTheirKind) {
  struct Case {
    const char* name;
    const char* bytes;
    Kind kind;
  };
  const Case cases[] = {
      {"empty frame", "", Kind::EndOfInput},
      {"option marker 02", "02 08", Kind::InvalidOptionMarker},
      {"id cut short", "01 FF", Kind::EndOfInput},
      {"message index 19", "00 13", Kind::Rejected},
      {"message index far out", "00 FF FF FF FF 0F", Kind::Rejected},
      {"message index varint too long", "00 FF FF FF FF 1F", Kind::VarintTooLong},
      {"source type 25", "00 01 01 54 19 00 00 3C", Kind::Rejected},
      {"item id index 4", "00 01 04 54 12 00 00 3C", Kind::Rejected},
      {"event index 11", "00 05 0B 01 0A", Kind::Rejected},
      {"ip address index 2", "00 05 02 01 02 02 0A 00 00 01 02 01 62 01", Kind::Rejected},
      {"ipv6 address cut short", "00 05 02 01 02 01 00 00 00 00", Kind::EndOfInput},
      {"interval fifth byte 10", "00 01 01 54 12 00 00 FF FF FF FF 10", Kind::VarintTooLong},
      {"interval fifth byte with high bit", "00 01 01 54 12 00 00 FF FF FF FF 8F 00", Kind::VarintTooLong},
      {"ScheduleItem cut short", "00 01 01 54 12 00 02 06", Kind::EndOfInput},
      {"config list count beyond the input", "00 01 01 54 12 00 FF FF FF FF 0F", Kind::EndOfInput},
      {"Events count beyond the input", "00 06 FF FF FF FF FF FF FF FF FF 01", Kind::EndOfInput},
      {"boolean 02 in TriggeredOrError", "00 05 09 01 02 02 00", Kind::InvalidBoolean},
      {"Error text not utf-8", "00 07 01 FF", Kind::InvalidUtf8},
      {"Value event metadata marker 02",
       "00 05 00 01 02 00 14 32 30 32 34 2D 30 35 2D 30 31 54 31 32 3A 30 30 3A 30 30 5A 02 01 6E 02",
       Kind::InvalidOptionMarker},
      {"DateTime that is not a date", "00 0D 03 61 62 63", Kind::Rejected},
  };
  for (const auto& c : cases) {
    auto p = decode_packet(hex(c.bytes));
    // gtest only evaluates the streamed message when the assertion fails, so `*p` is read only
    // when decoding unexpectedly succeeded.
    ASSERT_FALSE(p.has_value()) << c.name << " read as " << debug(*p, DebugMode::Plain);
    EXPECT_EQ(p.error().kind(), c.kind) << c.name << ": " << p.error().display();
  }
}

// Decoding stops after a complete packet; the extra FF after Ping causes no error.
TEST(WirePacket, TrailingBytesAreIgnored) {
  auto p = decode_packet(hex("00 08 FF"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->id.has_value());
  EXPECT_TRUE(std::holds_alternative<msg::Ping>(p->payload));
}

// The largest 32-bit interval decodes without being clamped or rejected.
TEST(WirePacket, LargestIntervalReadsBackUnchanged) {
  auto p = decode_packet(hex("00 01 01 54 12 00 00 FF FF FF FF 0F"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<msg::ScheduleItem>(p->payload).run_interval_secs, std::numeric_limits<uint32_t>::max());
}

// One object holding every Value kind, with edge contents: bytes with a zero and 0xFE, non-ASCII
// and quoted text, the minimum int64, and a nested object whose keys are out of order.
Value every_kind_of_value() {
  return Value::from_pairs({
      {"bytes", Value::from_bytes(std::string_view("\x00\x01\xFE", 3))},
      {"string", Value::from_string("text with \"quotes\" and ünïcödé")},
      {"integer", Value::from_i64(std::numeric_limits<int64_t>::min())},
      {"float", Value::from_f64(-2.5e-7)},
      {"boolean", Value::from_bool(true)},
      {"timestamp", Value::from_datetime(noon_2024_05_01(123'456'789))},
      {"object", Value::from_pairs({{"z", Value::from_i64(1)}, {"a", Value::from_i64(2)}})},
      {"array", Value::from_vec({Value::from_i64(1), Value::from_vec({}), Value::null()})},
      {"null", Value::null()},
  });
}

// Events covering every kind, with edge fields such as negative item ids, an identifier, an
// infinite float, IPv4 and IPv6 addresses, empty texts, an empty path and several nanosecond
// values.
std::vector<va::Event> every_event() {
  EventMetadata metadata{{"m1", Value::from_i64(1)}, {"m2", every_kind_of_value()}};
  std::vector<va::Event> events;
  events.emplace_back(
      ValueEvent{ItemId::item(1), std::nullopt, noon_2024_05_01(), every_kind_of_value(), std::nullopt});
  events.emplace_back(ValueEvent{ItemId::item(-1), Text("ident"), noon_2024_05_01(500'000'000),
                                 Value::from_f64(std::numeric_limits<double>::infinity()), metadata});
  events.emplace_back(ItemDiscoveryEvent{ItemId::item_discovery_rule(7),
                                         Value::from_vec({every_kind_of_value(), every_kind_of_value()})});
  events.emplace_back(NetworkDiscoveryEvent{ItemId::network_discovery_rule(3),
                                            asio::ip::make_address("192.0.2.7"), Value::from_bool(true)});
  events.emplace_back(NetworkDiscoveryEvent{ItemId::item(9), asio::ip::make_address("2001:db8::1"),
                                            Value::from_string("SSH-2.0 banner")});
  events.emplace_back(ExprEvent{ItemId::item(4), std::nullopt, noon_2024_05_01(500'000),
                                std::make_shared<const Expr>(Expr::parse("last(#12) * 2 + 1").value())});
  events.emplace_back(LogEvent{ItemId::item(5), std::nullopt, noon_2024_05_01(5), "a line\twith tab"});
  events.emplace_back(ErrorEvent{ItemId::none(), Text("id"), noon_2024_05_01(), Text(""), metadata});
  events.emplace_back(
      ErrorEvent{ItemId::item(6), std::nullopt, noon_2024_05_01(), Text("boom"), std::nullopt});
  events.emplace_back(SkipEvent{ItemId::item(5)});
  events.emplace_back(RepeatPreviousValueEvent{ItemId::item_discovery_rule(0)});
  events.emplace_back(SetSourceArgsEvent{ItemId::item(8), {"outer", "inner"}, every_kind_of_value()});
  events.emplace_back(SetSourceArgsEvent{ItemId::item(8), {}, Value::null()});
  events.emplace_back(TriggeredOrErrorEvent{ItemId::item(10), false, true});
  events.emplace_back(ExternalEvent{"ext-1", "alarm", -42, std::vector<int64_t>{1, -2, 3}, noon_2024_05_01(),
                                    *every_kind_of_value().as_object()});
  events.emplace_back(ExternalEvent{"", "", 0, std::nullopt, noon_2024_05_01(), Object()});
  return events;
}

// Each event goes through the round trip as an unsolicited Event. The set of kinds must reach 11,
// so the list above keeps covering every kind.
TEST(WirePacket, EveryEventKindRoundTrips) {
  auto events = every_event();
  std::set<va::Event::Kind> kinds;
  for (const auto& e : events) {
    kinds.insert(e.kind());
    expect_round_trip(Packet{std::nullopt, msg::Event{e}});
  }
  EXPECT_EQ(kinds.size(), 11u);
}

// One message of each type, listed in variant-index order.
TEST(WirePacket, EveryMessageRoundTrips) {
  Object args = *every_kind_of_value().as_object();
  std::vector<Message> messages = {
      msg::AgentAnnounce{"6f1c0e4e-8a37-4a51-9d0b-2d0f3c2b1a00",
                         {"192.168.1.10", "169.254.0.3"},
                         "HOST-1",
                         "1.0.28",
                         "windows",
                         "10 (19045)",
                         "x86_64"},
      msg::ScheduleItem{ItemId::item(42), SourceType::WebCertificate, args, {3, -1, 0}, 60},
      msg::TestSource{
          SourceType::Lua, args, Object::from_pairs({{"net.address", Value::from_string("h")}}), {}},
      msg::UnscheduleItem{ItemId::item(1)},
      msg::AddConfig{std::numeric_limits<int64_t>::max(), args},
      msg::Event{SkipEvent{ItemId::item(1)}},
      msg::Events{every_event()},
      msg::Error{"Not found"},
      msg::Ping{},
      msg::Pong{},
      msg::Timeout{},
      msg::GetLastRunAt{ItemId::item(2)},
      msg::GetNextRunAt{ItemId::network_discovery_rule(2)},
      msg::DateTime{noon_2024_05_01(999'000'000)},
      msg::SetItemInterval{ItemId::item(3), 300},
      msg::UpdateItemSource{ItemId::item(4), SourceType::AgentPing, Object()},
      msg::ReduceItemInterval{ItemId::item(5), 0},
      msg::ResetItemInterval{ItemId::item(6)},
      msg::Close{},
  };
  // Both asserts make a newly added message type fail here until it is listed at its own index.
  ASSERT_EQ(messages.size(), kMessageCount);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].index(), i);
    // Sent once without an id and once with the largest 64-bit id, the longest id varint.
    expect_round_trip(Packet{std::nullopt, messages[i]});
    expect_round_trip(Packet{std::numeric_limits<uint64_t>::max(), messages[i]});
  }
}

Packet expr_packet(const Expr& tree) {
  return Packet{std::nullopt, msg::Event{ExprEvent{ItemId::item(4), std::nullopt, noon_2024_05_01(),
                                                   std::make_shared<const Expr>(tree)}}};
}

// Precondition: the packet holds an Event whose event is an ExprEvent.
const Expr& expr_in(const Packet& p) {
  return *std::get<msg::Event>(p.payload).event.get_if<ExprEvent>()->expr;
}

// The wire's own promise: every packet the agent writes, its reader reads
// back. An expression travels as its canonical text, so the tree may change
// form once (a whole float below 2^63 comes back as its integer, infinity as
// the name inf), and the bytes written again are the same. Here over
// expressions holding floats of every magnitude, written as the parser reads
// them, and the cases that once wrote an integer literal out of range.
TEST(WirePacket, EveryExpressionWrittenReadsBack) {
  // The tree read back must equal read_back_form of the parsed tree, the single change the wire
  // allows. Writing it again must give the same bytes, so one round reaches a fixed point.
  auto check = [](const std::string& literal) {
    SCOPED_TRACE(literal);
    auto tree = Expr::parse(literal);
    ASSERT_TRUE(tree.has_value());
    Packet packet = expr_packet(*tree);
    auto bytes = encode_packet(packet);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode_packet(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display() << " for " << tree->display();
    EXPECT_EQ(expr_in(*back), read_back_form(*tree)) << expr_in(*back).debug();
    auto again = encode_packet(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_hex(*again), to_hex(*bytes));
  };
  // Hand-picked cases: a float beyond int64, exactly plus and minus 2^63, a huge factor in a
  // comparison, a large whole float inside an array, and small values.
  for (const char* text :
       {"100000000000000000000000.0", "9223372036854775808.0", "-9223372036854775808.0",
        "last(#1) * 18446744073709551616.0 > 2.0", "[9223372036854774784.0]", "2.0", "1.5", "0.0"})
    check(text);
  // A 401-digit literal overflows a double, so the parser gives infinity.
  check("1" + std::string(400, '0') + ".0");  // infinity

  // The fixed seed keeps the run reproducible. Clearing the sign bit and reinterpreting random
  // bits covers every magnitude. Infinities and NaNs are skipped. ".0" is appended when the
  // display has no dot, so the parser reads a float. Odd runs test a bare literal and even runs
  // test one inside an array with a name. A fatal failure stops the loop rather than repeating
  // 20000 times.
  std::mt19937_64 rng(39);
  for (int n = 0; n < 20000; ++n) {
    uint64_t bits = rng() & 0x7fffffffffffffffULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string literal = float_display(d);
    if (literal.find('.') == std::string::npos) literal += ".0";
    check(n % 2 ? literal : "[" + literal + ", x ]");
    if (HasFatalFailure()) return;
  }
}

// The three literals read back as the very float they hold; 2.0 as 2.
TEST(WirePacket, WholeFloatsTravel) {
  // Each case pairs a literal with the exact tree it must come back as.
  for (const auto& c : test::whole_float_cases()) {
    auto bytes = encode_packet(expr_packet(Expr::parse(c.text).value()));
    ASSERT_TRUE(bytes.has_value());
    auto back = decode_packet(*bytes);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().display();
    EXPECT_EQ(expr_in(*back), c.back) << c.text << " came back as " << expr_in(*back).debug();
  }
}

// Empty contents must still round-trip: a reply with no events and an announce with all default
// fields.
TEST(WirePacket, EmptyEventsListAndEmptyAnnounce) {
  expect_round_trip(Packet{0, msg::Events{}});
  expect_round_trip(Packet{0, msg::AgentAnnounce{}});
}

TEST(WirePacket, MessageNames) {
  EXPECT_EQ(message_name(Message(msg::ScheduleItem{})), "ScheduleItem");
  EXPECT_EQ(message_name(Message(msg::Close{})), "Close");
  // Names are also looked up by index; 18 is the last index, Close.
  EXPECT_EQ(message_name(18), "Close");
}

}  // namespace
}  // namespace va::wire
