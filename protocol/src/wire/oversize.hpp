// What is sent in place of a packet too large for one frame. The frame limit
// is the protocol's, so such a packet can never be sent; rather than lose it
// without a word (or, worse, keep trying), the server is told why:
//
// - an event becomes an Error event for the same item (same identifier and
//   time) saying that the value is too large to send, with its size and the
//   limit; an Error event keeps the start of its own text, cut to fit, and
//   says that it was cut;
// - a reply (any packet with a request id) becomes an Error reply with the
//   same id and the same kind of text; an Error reply keeps the start of its
//   text, as an Error event does.
//
// Every packet these give fits in one frame.
#pragma once

#include <optional>
#include <string>

#include "protocol/src/wire/packet.hpp"

namespace va::wire {

// The replacement of `packet`, whose encoding takes `size`; nullopt for a
// packet that is neither an event nor a reply (an announce, a ping).
std::optional<Packet> oversized_replacement(const Packet& packet, const PacketSize& size);

// "Value too large to send: 9437232 bytes encoded, the limit is 8388608 bytes".
std::string too_large_text(std::string_view what, const PacketSize& size);

}  // namespace va::wire
