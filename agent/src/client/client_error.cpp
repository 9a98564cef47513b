/*
 * Builds a ClientError's log text, prefixed by its kind, and tells whether the error is a packet
 * refused as too large for one frame.
 */
#include "agent/src/client/client_error.hpp"

#include "protocol/src/wire/frame.hpp"

namespace va::client {

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Bind: return "Bind error: " + text_;
    case Kind::Connect: return "Connect error: " + text_;
    case Kind::Connection: return "Connection error: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::Encoding: return "Wire encoding error: " + text_;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Cache: return "Cache error: " + text_;
  }
  // Reached only for a Kind value outside the listed ones; the bare text is returned.
  return text_;
}

bool ClientError::too_large() const {
  if (kind_ == Kind::Encoding) return wire_ == wire::WireError::Kind::TooLarge;
  // A text-only Io error has no code, so the empty optional compares unequal and yields false.
  if (kind_ == Kind::Io) return code_ == std::error_code(wire::FrameErrc::TooBig);
  return false;
}

}  // namespace va::client
