/*
 * Renders a TransportError as text: detail kinds show their message (Protocol prefixed),
 * PeerClosed shows code and reason, the rest a fixed phrase.
 */
#include "transport/src/transport/error.hpp"

#include <fmt/format.h>

namespace va::transport {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Key: return message;
    case Kind::Bind: return message;
    case Kind::Connect: return message;
    case Kind::PeerClosed: return fmt::format("connection closed by peer: code {}, reason {}", code, reason);
    case Kind::LocallyClosed: return "connection closed locally";
    case Kind::Lost: return "connection lost";
    case Kind::TimedOut: return "timed out";
    case Kind::Protocol: return fmt::format("protocol violation: {}", message);
  }
  // Reached only for a kind value outside the enumerators.
  return message;
}

}  // namespace va::transport
