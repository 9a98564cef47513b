// The packets of the agent protocol: an optional request id and one of 19
// messages, with their binary forms. Each frame of a session carries one
// encoded packet, and each line of the event cache one base64-encoded packet.
//
// Messages are plain records in `va::wire::msg`; `Message` is the variant of
// all 19, and its index is the message's index on the wire, so the order must
// never change. Fields are declared in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/src/events/event.hpp"
#include "collector/src/source/source_type.hpp"
#include "core/src/value/datetime.hpp"
#include "core/src/value/value.hpp"
#include "protocol/src/wire/error.hpp"
#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"

namespace va::wire {

namespace msg {

// Sent by the agent once per session.
struct AgentAnnounce {
  std::string uuid;
  std::vector<std::string> addresses;
  std::string hostname;
  std::string version;
  std::string os_type;
  std::string os_version;
  std::string cpu_arch;
};

struct ScheduleItem {
  ItemId id;
  SourceType source_type = SourceType::AgentPing;
  Object source_args;
  std::vector<int64_t> config_tree;
  uint32_t run_interval_secs = 0;
};

// Run a source once outside the schedule; `map` overrides the groups' variables.
struct TestSource {
  SourceType source_type = SourceType::AgentPing;
  Object source_args;
  Object map;
  std::vector<int64_t> config_tree;
};

struct UnscheduleItem {
  ItemId id;
};

// On the wire the group is a hash map (no particular order); kept sorted here.
struct AddConfig {
  int64_t group_id = 0;
  Object config;
};

struct Event {
  va::Event event;
};

struct Events {
  std::vector<va::Event> events;
};

struct Error {
  std::string message;
};

struct Ping {};
struct Pong {};
struct Timeout {};

struct GetLastRunAt {
  ItemId id;
};

struct GetNextRunAt {
  ItemId id;
};

struct DateTime {
  va::DateTime at;
};

struct SetItemInterval {
  ItemId id;
  uint32_t interval_secs = 0;
};

struct UpdateItemSource {
  ItemId id;
  SourceType source_type = SourceType::AgentPing;
  Object source_args;
};

struct ReduceItemInterval {
  ItemId id;
  uint32_t interval_secs = 0;
};

struct ResetItemInterval {
  ItemId id;
};

struct Close {};

}  // namespace msg

using Message =
    std::variant<msg::AgentAnnounce, msg::ScheduleItem, msg::TestSource, msg::UnscheduleItem, msg::AddConfig,
                 msg::Event, msg::Events, msg::Error, msg::Ping, msg::Pong, msg::Timeout, msg::GetLastRunAt,
                 msg::GetNextRunAt, msg::DateTime, msg::SetItemInterval, msg::UpdateItemSource,
                 msg::ReduceItemInterval, msg::ResetItemInterval, msg::Close>;

inline constexpr std::size_t kMessageCount = std::variant_size_v<Message>;

// The variant name of a message, e.g. "ScheduleItem".
std::string_view message_name(const Message& message);
std::string_view message_name(std::size_t index);

struct Packet {
  std::optional<uint64_t> id;  // the request id; replies carry the request's (0 when it had none)
  Message payload;
};

// The packet's bytes, without the frame header. A packet whose bytes would
// pass the largest frame (kMaxFrameLength) fails with TooLarge as soon as
// they do, without building the rest.
Result<Bytes> encode_packet(const Packet& packet);
// Appends the packet's bytes to `w`; TooLarge once `w` refused a write.
Result<void> encode_packet(WireWriter& w, const Packet& packet);

// How many bytes a packet's encoding takes, measured without building it.
// Measuring gives up after kMaxMeasuredWrites writes (a value whose parts
// are shared many times over), and `bytes` is then only a lower bound.
struct PacketSize {
  std::size_t bytes = 0;
  bool exact = true;
  // "9437232 bytes", or "at least 50331648 bytes".
  std::string text() const;
};
inline constexpr std::size_t kMaxMeasuredWrites = std::size_t{1} << 24;
PacketSize measure_packet(const Packet& packet);
// One packet from the payload of a frame; bytes after the packet are ignored.
// Any failure drops the whole packet.
Result<Packet> decode_packet(std::span<const uint8_t> bytes);
Result<Packet> decode_packet(std::string_view bytes);

// The nested forms.
void encode_item_id(WireWriter& w, const ItemId& id);
Result<ItemId> decode_item_id(WireReader& r);
void encode_source_type(WireWriter& w, SourceType type);
Result<SourceType> decode_source_type(WireReader& r);
Result<void> encode_event(WireWriter& w, const va::Event& event);
Result<va::Event> decode_event(WireReader& r);

}  // namespace va::wire
