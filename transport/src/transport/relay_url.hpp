// Relay addresses: "https://host[:port]" (TLS to the relay, checked against the
// system roots and the host name) or "http://host[:port]" (plain TCP).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace va::transport {

struct RelayUrl {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 443;

  // Accepts an optional trailing "/"; the port defaults to 443 (https) and
  // 80 (http); an IPv6 host is written in brackets.
  static std::expected<RelayUrl, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const RelayUrl&) const = default;
};

}  // namespace va::transport
