/*
 * Tests IP addresses for loopback and parses os-release text. The parser splits the text into
 * KEY=value fields with unquoted values, then answers either one field or a version string
 * composed from several. The Linux readers pass the file's text into these parsers.
 */
#include "platform/src/sysinfo/sysinfo.hpp"

#include <map>

namespace va::platform {

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

namespace {

// One os-release value: unquoted, or in single or double quotes with
// backslash escapes in double quotes.
std::string unquote(std::string_view raw) {
  // Quotes count only when both ends carry the same one. A lone leading quote, as in "abc, stays
  // part of the value.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash is dropped and the next character is kept literally, so a\"b gives a"b. A
      // backslash at the very end is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

using Fields = std::map<std::string, std::string, std::less<>>;

// Lines are split on '\n' and stripped of trailing CR, spaces and tabs. Comment lines and lines
// without a key are skipped. emplace keeps the first value when a key repeats.
Fields os_release_fields(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    fields.emplace(std::string(line.substr(0, eq)), unquote(line.substr(eq + 1)));
  }
  return fields;
}

}  // namespace

std::optional<std::string> os_release_field(std::string_view text, std::string_view key) {
  const Fields fields = os_release_fields(text);
  auto it = fields.find(key);
  // An empty value counts as absent, so VERSION="" gives nullopt.
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> os_release_version(std::string_view text) {
  const Fields fields = os_release_fields(text);
  // Without PRETTY_NAME, NAME=Debian and VERSION_ID=12 give "Debian 12", and NAME alone gives
  // "Debian".
  if (auto it = fields.find("PRETTY_NAME"); it != fields.end() && !it->second.empty()) return it->second;
  auto name = fields.find("NAME");
  if (name == fields.end() || name->second.empty()) return std::nullopt;
  auto version = fields.find("VERSION_ID");
  if (version == fields.end() || version->second.empty()) return name->second;
  return name->second + " " + version->second;
}

}  // namespace va::platform
