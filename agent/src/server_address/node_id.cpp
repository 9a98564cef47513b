/*
 * Turns configuration text into a transport node id by trimming Unicode white space, decoding hex,
 * checking the byte count, and then letting the transport accept or reject the key.
 */
#include "agent/src/server_address/node_id.hpp"

#include <fmt/format.h>

namespace va::agent {

std::expected<transport::NodeId, NodeIdError> parse_node_id(std::string_view text) {
  auto bytes = transport::decode_hex(trim_unicode_space(text));
  if (!bytes) return std::unexpected(NodeIdError{bytes.error()});
  // A wrong length stops here, before the key check, and the error carries the decoded byte count.
  if (bytes->size() != transport::NodeId::size) {
    return std::unexpected(NodeIdError{fmt::format("Expected 32 bytes, got {}", bytes->size())});
  }
  auto id = transport::NodeId::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!id) return std::unexpected(NodeIdError{id.error().display()});
  return *id;
}

}  // namespace va::agent
