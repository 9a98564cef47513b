/*
 * Builds an update session error's log text: a fixed prefix for its kind, then its text.
 */
#include "update/src/client/client_error.hpp"

namespace va::update {

std::string UpdateClientError::display() const {
  switch (kind_) {
    case Kind::Connect: return "Connect error: " + text_;
    case Kind::Connection: return "Connection error: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::Encoding: return "Wire encoding error: " + text_;
    case Kind::ConnectionClosed: return "Connection closed";
  }
  // Reached only for a Kind value outside the five cases.
  return text_;
}

}  // namespace va::update
