// The error of an update session, with the texts the loop logs:
// "Connect error: ...", "Connection error: ...", "IO error: ...",
// "Wire encoding error: ..." and "Connection closed".
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace va::update {

class UpdateClientError {
 public:
  enum class Kind : std::uint8_t { Connect, Connection, Io, Encoding, ConnectionClosed };

  static UpdateClientError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static UpdateClientError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static UpdateClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static UpdateClientError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static UpdateClientError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static UpdateClientError connection_closed() { return {Kind::ConnectionClosed, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  UpdateClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace va::update
