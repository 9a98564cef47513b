// ClientError: the one error type of the agent's client side (the event
// cache, the session, the client connect loop and the connection test).
// Transport failures are kept as their display text, so this type does not
// tie the client to one transport's error type.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/util/display.hpp"
#include "protocol/src/wire/error.hpp"

namespace va::client {

class ClientError {
 public:
  enum class Kind : uint8_t { Bind, Connect, Connection, Io, Encoding, ConnectionClosed, Cache };

  // From the transport's errors (any type with a display text) or their text.
  template <HasDisplay E>
  static ClientError bind(const E& e) {
    return {Kind::Bind, e.display()};
  }
  template <HasDisplay E>
  static ClientError connect(const E& e) {
    return {Kind::Connect, e.display()};
  }
  template <HasDisplay E>
  static ClientError connection(const E& e) {
    return {Kind::Connection, e.display()};
  }
  static ClientError bind(std::string text) { return {Kind::Bind, std::move(text)}; }
  static ClientError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static ClientError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  // An operating-system I/O error, or an I/O failure known only by its text.
  static ClientError io(std::error_code ec) {
    ClientError e{Kind::Io, ec.message()};
    e.code_ = ec;
    return e;
  }
  static ClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ClientError encoding(wire::WireError e) {
    ClientError c{Kind::Encoding, e.display()};
    c.wire_ = e;
    return c;
  }
  static ClientError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static ClientError cache(std::string text) { return {Kind::Cache, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload's text (empty for ConnectionClosed).
  const std::string& text() const { return text_; }
  // The I/O error code, when the error came with one.
  std::optional<std::error_code> code() const { return code_; }
  std::optional<wire::WireError> wire_error() const { return wire_; }
  // A packet refused because it can never fit in one frame (its encoding
  // passed the limit, or the framing refused it): nothing was written and
  // the link is as sound as before.
  bool too_large() const;

  // "Bind error: ...", "Connect error: ...", "Connection error: ...",
  // "IO error: ...", "Wire encoding error: ...", "Connection closed",
  // "Cache error: ...".
  std::string display() const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::error_code> code_;
  std::optional<wire::WireError> wire_;
};

}  // namespace va::client
