// The server's node id as written in the configuration: 64 lower-case
// hexadecimal characters (surrounding white space ignored) naming a 32-byte
// Ed25519 public key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "transport/src/transport/node_id.hpp"

namespace va::agent {

struct NodeIdError {
  std::string text;
  std::string display() const { return text; }
  bool operator==(const NodeIdError&) const = default;
};

// Errors: "Invalid hex string: invalid length at P", "Invalid hex string:
// invalid symbol at P", "Expected 32 bytes, got N", or the transport's key
// error when the bytes are not a valid Ed25519 point.
std::expected<transport::NodeId, NodeIdError> parse_node_id(std::string_view text);

// Removes leading and trailing Unicode white space from UTF-8 text.
using va::trim_unicode_space;

}  // namespace va::agent
