#include "protocol/src/wire/oversize.hpp"

#include <fmt/format.h>

#include "protocol/src/wire/frame.hpp"

namespace va::wire {
namespace {

// Room the message's length varint may need beyond the one measured with a
// short text: a length of up to 8 MiB takes at most 4 bytes.
constexpr std::size_t kLengthSlack = 4;

// `text` cut to at most `budget` bytes, on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The start of `text` and a note that it was cut, such that `make(message)`
// encodes within one frame. `make` builds the whole packet around a message.
// A text that fits whole (the packet was too large for another reason, such
// as an Error event's metadata, which the replacement leaves out) is kept.
template <typename Make>
std::string cut_to_fit(std::string_view text, Make make) {
  if (measure_packet(make(std::string())).bytes + kLengthSlack + text.size() <= kMaxFrameLength) {
    return std::string(text);
  }
  const std::string note =
      fmt::format(" [cut: the text of {} bytes is too large to send, the limit is {} bytes]", text.size(),
                  kMaxFrameLength);
  const std::size_t around = measure_packet(make(note)).bytes + kLengthSlack;
  const std::size_t budget = around < kMaxFrameLength ? kMaxFrameLength - around : 0;
  std::string out(utf8_head(text, budget));
  out += note;
  return out;
}

std::optional<DateTime> timestamp_of(const va::Event& event) {
  return std::visit(
      [](const auto& e) -> std::optional<DateTime> {
        if constexpr (requires { e.timestamp; }) {
          return e.timestamp;
        } else {
          return std::nullopt;
        }
      },
      event.data());
}

std::optional<Text> identifier_of(const va::Event& event) {
  return std::visit(
      [](const auto& e) -> std::optional<Text> {
        if constexpr (requires { e.identifier; }) {
          return e.identifier;
        } else {
          return std::nullopt;
        }
      },
      event.data());
}

Packet error_event_packet(const va::Event& original, std::string message, bool keep_identifier) {
  ErrorEvent error{original.origin_id().value_or(ItemId::none()),
                   keep_identifier ? identifier_of(original) : std::nullopt,
                   timestamp_of(original).value_or(DateTime::now()), Text(message), std::nullopt};
  return Packet{std::nullopt, msg::Event{va::Event(std::move(error))}};
}

std::optional<Packet> replace_event(const va::Event& event, const PacketSize& size) {
  for (bool keep_identifier : {true, false}) {
    Packet out;
    if (const auto* error = event.get_if<ErrorEvent>()) {
      out = error_event_packet(
          event,
          cut_to_fit(error->message.view(),
                     [&](const std::string& m) { return error_event_packet(event, m, keep_identifier); }),
          keep_identifier);
    } else {
      out = error_event_packet(event, too_large_text("Value", size), keep_identifier);
    }
    // Only an identifier of megabytes can make the replacement too large.
    if (measure_packet(out).bytes <= kMaxFrameLength) return out;
  }
  return std::nullopt;
}

}  // namespace

std::string too_large_text(std::string_view what, const PacketSize& size) {
  return fmt::format("{} too large to send: {} encoded, the limit is {} bytes", what, size.text(),
                     kMaxFrameLength);
}

std::optional<Packet> oversized_replacement(const Packet& packet, const PacketSize& size) {
  if (!packet.id) {
    const auto* event = std::get_if<msg::Event>(&packet.payload);
    if (!event) return std::nullopt;
    return replace_event(event->event, size);
  }
  if (const auto* error = std::get_if<msg::Error>(&packet.payload)) {
    return Packet{packet.id, msg::Error{cut_to_fit(error->message, [&](const std::string& m) {
                    return Packet{packet.id, msg::Error{m}};
                  })}};
  }
  const bool test_result = std::holds_alternative<msg::Events>(packet.payload);
  return Packet{packet.id, msg::Error{too_large_text(test_result ? "Test result" : "Reply", size)}};
}

}  // namespace va::wire
