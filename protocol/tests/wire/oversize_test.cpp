// Packets too large for one frame: the encoder stops at the limit (and a
// packet that fits encodes as it always did), measuring gives the size
// without building the bytes, and each kind of packet has its replacement.
#include <gtest/gtest.h>

#include <chrono>

#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/oversize.hpp"
#include "protocol/src/wire/packet.hpp"

namespace va::wire {
namespace {

using Kind = WireError::Kind;

// A fixed midday timestamp, so that a replacement event can be checked to keep the original's
// timestamp.
DateTime noon() {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, 0);
}

// An unsolicited value event (no packet id) for item 42 with no metadata; the identifier is
// optional so that one test can check it is carried over.
Packet value_packet(Value value, std::optional<Text> identifier = std::nullopt) {
  return Packet{std::nullopt, msg::Event{ValueEvent{ItemId::item(42), std::move(identifier), noon(),
                                                    std::move(value), std::nullopt}}};
}

// A value event whose encoding takes exactly `total` bytes (a text of more
// than 2 MiB, whose length takes a 4-byte varint).
Packet packet_of_size(std::size_t total) {
  // Encoded size of the same event with an empty text, minus the one-byte length varint of that
  // empty text, plus the 4-byte varint a text this long needs. The packet built below is then
  // `around + (total - around) = total` bytes. This only holds while the text length needs exactly
  // four varint bytes, which is true for sizes near kMaxFrameLength.
  const std::size_t around = encode_packet(value_packet(Value::from_string(""))).value().size() - 1 + 4;
  return value_packet(Value::from_string(std::string(total - around, 'x')));
}

// The bytes as an unlimited writer gives them: what every packet encoded to
// before there was a limit.
Bytes unlimited_bytes(const Packet& packet) {
  // Encodes through an explicitly constructed writer rather than the limited
  // `encode_packet(packet)`, giving the reference bytes that the limited path must still match
  // when the packet fits.
  WireWriter w;
  EXPECT_TRUE(encode_packet(w, packet).has_value());
  return w.take();
}

// Each case is measured, and the measure must be exact and equal to the unlimited encoding.
// Packets at or below kMaxFrameLength must encode byte for byte as before and frame. Larger ones
// must fail with TooLarge. The Events case wraps a limit-minus-one event in a reply with an id, so
// the extra id and list bytes push it over. The object case is over only because of its 64-byte
// last key.
TEST(Oversize, TheLimitIsTheFrameAndAPacketThatFitsEncodesAsBefore) {
  struct Case {
    const char* name;
    Packet packet;
    bool fits;
  };
  const Case cases[] = {
      {"exactly the limit", packet_of_size(kMaxFrameLength), true},
      {"one byte below", packet_of_size(kMaxFrameLength - 1), true},
      {"one byte over", packet_of_size(kMaxFrameLength + 1), false},
      {"an Events reply one byte over",
       Packet{7, msg::Events{{std::get<msg::Event>(packet_of_size(kMaxFrameLength - 1).payload).event}}},
       false},
      {"an object whose last key passes the limit",
       value_packet(Value::from_object(
           Object::from_pairs({{Text("a"), Value::from_string(std::string(kMaxFrameLength - 40, 'x'))},
                               {Text(std::string(64, 'k')), Value::null()}}))),
       false},
  };
  for (const auto& c : cases) {
    auto bytes = encode_packet(c.packet);
    const PacketSize size = measure_packet(c.packet);
    EXPECT_TRUE(size.exact) << c.name;
    EXPECT_EQ(size.bytes, unlimited_bytes(c.packet).size()) << c.name;
    if (c.fits) {
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(*bytes, unlimited_bytes(c.packet)) << c.name;
      // The frame encoder accepting a packet of exactly kMaxFrameLength shows that the packet
      // limit and the frame limit are the same number.
      EXPECT_TRUE(encode_frame(*bytes)) << c.name;
    } else {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error(), Kind::TooLarge) << c.name;
      EXPECT_GT(size.bytes, kMaxFrameLength) << c.name;
    }
  }
}

// Sixty-four copies of one Value go over the limit without that many texts in memory. Encoding
// must stop with TooLarge, yet measuring must still report the full size exactly.
TEST(Oversize, SharedTextsStopAtTheLimitAndAreMeasuredWithoutBuildingThem) {
  // 64 references to one 16 MiB text: a gigabyte encoded, 16 MiB in memory.
  const Value text = Value::from_string(std::string(16u << 20, 'x'));
  const Packet packet = value_packet(Value::from_vec(Array(64, text)));
  auto bytes = encode_packet(packet);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), Kind::TooLarge);
  const PacketSize size = measure_packet(packet);
  EXPECT_TRUE(size.exact);
  EXPECT_EQ(size.bytes,
            unlimited_bytes(value_packet(Value::from_vec({}))).size() - 1 + 1 + 64 * (3 + 4 + (16u << 20)));
  EXPECT_EQ(size.text(), std::to_string(size.bytes) + " bytes");

  // Arrays shared within arrays: measuring gives up, with a lower bound.
  const Value row = Value::from_vec(Array(4096, Value::from_i64(1)));
  const Packet wide = value_packet(Value::from_vec(Array(8192, row)));
  const auto started = std::chrono::steady_clock::now();
  const PacketSize lower = measure_packet(wide);
  EXPECT_FALSE(lower.exact);
  EXPECT_GE(lower.bytes, kMaxMeasuredWrites);
  EXPECT_EQ(lower.text(), "at least " + std::to_string(lower.bytes) + " bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Precondition: the packet holds an Event whose event is an ErrorEvent.
const ErrorEvent& error_event_of(const Packet& p) {
  return *std::get<msg::Event>(p.payload).event.get_if<ErrorEvent>();
}

// An oversized value event is replaced by an ErrorEvent. It has no packet id and keeps the item,
// identifier and timestamp. Its message quotes the measured size and the limit.
TEST(Oversize, AnEventBecomesAnErrorEventForTheSameItem) {
  const Packet big = value_packet(Value::from_string(std::string(9u << 20, 'x')), Text("disk /"));
  const PacketSize size = measure_packet(big);
  auto replaced = oversized_replacement(big, size);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->id);
  const auto& error = error_event_of(*replaced);
  EXPECT_EQ(error.origin_id, ItemId::item(42));
  EXPECT_EQ(error.identifier, std::optional<Text>(Text("disk /")));
  EXPECT_EQ(error.timestamp, noon());
  EXPECT_EQ(error.message.view(), "Value too large to send: " + std::to_string(size.bytes) +
                                      " bytes encoded, the limit is 8388608 bytes");

  // Events without a value of their own say the same.
  const Packet log{std::nullopt, msg::Event{LogEvent{ItemId::item_discovery_rule(3), std::nullopt, noon(),
                                                     std::string(9u << 20, 'l')}}};
  // A log event has no Value, but it is replaced the same way and keeps its origin item.
  auto log_replaced = oversized_replacement(log, measure_packet(log));
  ASSERT_TRUE(log_replaced);
  EXPECT_EQ(error_event_of(*log_replaced).origin_id, ItemId::item_discovery_rule(3));
  EXPECT_TRUE(error_event_of(*log_replaced).message.view().starts_with("Value too large to send: "));
}

// An oversized ErrorEvent keeps as much of its own text as fits and appends a note giving the
// original length. Its metadata is dropped.
TEST(Oversize, AnErrorTextKeepsItsStartAndSaysItWasCut) {
  // Two-byte characters, so that a cut in the middle of one would show.
  std::string text = "first line\n";
  while (text.size() < (9u << 20)) text += "é";
  const Packet big{std::nullopt, msg::Event{ErrorEvent{ItemId::item(5), std::nullopt, noon(), Text(text),
                                                       EventMetadata{{"k", Value::from_i64(1)}}}}};
  auto replaced = oversized_replacement(big, measure_packet(big));
  ASSERT_TRUE(replaced);
  auto bytes = encode_packet(*replaced);
  ASSERT_TRUE(bytes) << "the replacement fits";
  // Within 16 bytes of the limit: the cut keeps nearly all the room, not just a short head.
  EXPECT_GT(bytes->size(), kMaxFrameLength - 16) << "as much of the text as fits is kept";
  const std::string_view message = error_event_of(*replaced).message.view();
  const std::string note = " [cut: the text of " + std::to_string(text.size()) +
                           " bytes is too large to send, the limit is 8388608 bytes]";
  ASSERT_TRUE(message.ends_with(note)) << message.substr(message.size() - 200);
  const std::string_view head = message.substr(0, message.size() - note.size());
  EXPECT_TRUE(std::string_view(text).starts_with(head));
  // The head ending in a whole é shows that the cut fell on a character boundary.
  EXPECT_TRUE(head.ends_with("é"));
  EXPECT_EQ(error_event_of(*replaced).origin_id, ItemId::item(5));
  EXPECT_FALSE(error_event_of(*replaced).metadata);
}

// A reply (id 7 with Events) becomes an Error reply under the same id. An oversized Error reply is
// shortened in place and keeps its id and its start. An AgentAnnounce has no replacement.
TEST(Oversize, RepliesBecomeErrorRepliesWithTheirIdAndOtherPacketsHaveNone) {
  const Value big = Value::from_string(std::string(9u << 20, 'x'));
  const Packet test_run{7,
                        msg::Events{{ValueEvent{ItemId::none(), std::nullopt, noon(), big, std::nullopt}}}};
  const PacketSize size = measure_packet(test_run);
  auto replaced = oversized_replacement(test_run, size);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, 7u);
  EXPECT_EQ(std::get<msg::Error>(replaced->payload).message,
            "Test result too large to send: " + std::to_string(size.bytes) +
                " bytes encoded, the limit is 8388608 bytes");

  const Packet error_reply{0, msg::Error{std::string(9u << 20, 'e')}};
  auto cut = oversized_replacement(error_reply, measure_packet(error_reply));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->id, 0u);
  EXPECT_TRUE(encode_packet(*cut));
  EXPECT_TRUE(std::get<msg::Error>(cut->payload).message.starts_with("eeee"));

  const Packet announce{std::nullopt, msg::AgentAnnounce{std::string(9u << 20, 'u'), {}, "", "", "", "", ""}};
  EXPECT_FALSE(oversized_replacement(announce, measure_packet(announce)));
}

}  // namespace
}  // namespace va::wire
