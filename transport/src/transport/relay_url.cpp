#include "transport/src/transport/relay_url.hpp"

#include <fmt/format.h>
#include <charconv>

namespace va::transport {

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  RelayUrl url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    url.tls = false;
    url.port = 80;
    rest = text.substr(7);
  } else {
    return std::unexpected(fmt::format("invalid relay URL {:?}: scheme must be http or https", text));
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Only one trailing slash is removed; any other path, query, fragment, user part or space is
  // refused.
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid relay URL {:?}: only host and port are allowed", text));
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(fmt::format("invalid relay URL {:?}: unclosed [", text));
    url.host = std::string(rest.substr(1, close - 1));
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(fmt::format("invalid relay URL {:?}", text));
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected(fmt::format("invalid relay URL {:?}: empty port", text));
    }
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
      if (port_text.empty()) return std::unexpected(fmt::format("invalid relay URL {:?}: empty port", text));
    }
    url.host = std::string(rest);
  }
  if (url.host.empty()) return std::unexpected(fmt::format("invalid relay URL {:?}: empty host", text));
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars on an unsigned value refuses a sign; trailing text, 0 and values above 65535 are
    // refused too.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::unexpected(fmt::format("invalid relay URL {:?}: bad port", text));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::string RelayUrl::to_string() const {
  // Any colon in the host marks it as IPv6, and it is put back in brackets.
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace va::transport
