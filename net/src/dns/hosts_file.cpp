#include "net/src/dns/hosts_file.hpp"

#include "platform/src/files/files.hpp"

namespace va::net::dns {

namespace {

// The blanks that part the fields of a line (any of isspace's in the C
// locale, so a line ending in "\r\n" reads as one ending in "\n").
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The next field of `line` (empty at its end).
std::string_view next_field(std::string_view& line) {
  std::size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !blank(line[end])) ++end;
  const std::string_view field = line.substr(at, end - at);
  line.remove_prefix(end);
  return field;
}

// A line's address: a dotted quad of four decimal numbers or an IPv6 text,
// as inet_pton reads them; no zone ("%eth0"), no prefix length, no other
// IPv4 form ("10.1", "0x0a.0.0.1", "010.0.0.1").
std::optional<asio::ip::address> line_address(std::string_view field) {
  if (field.empty() || field.size() > 64 || field.find('%') != std::string_view::npos) return std::nullopt;
  const std::string text(field);
  std::error_code ec;
  if (field.find(':') == std::string_view::npos) {
    auto v4 = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v4);
  }
  auto v6 = asio::ip::make_address_v6(text, ec);
  if (ec || v6.scope_id() != 0) return std::nullopt;
  return asio::ip::address(v6);
}

}  // namespace

std::vector<asio::ip::address> hosts_addresses(std::string_view hosts, std::string_view name) {
  std::vector<asio::ip::address> found;
  if (name.empty()) return found;
  while (!hosts.empty()) {
    const std::size_t newline = hosts.find('\n');
    std::string_view line = hosts.substr(0, newline);
    hosts.remove_prefix(newline == std::string_view::npos ? hosts.size() : newline + 1);
    // The line is read as a C string: a NUL byte ends it (one at its start
    // leaves nothing), and "#" starts a comment.
    line = line.substr(0, line.find('\0'));
    line = line.substr(0, line.find('#'));
    const std::string_view address_field = next_field(line);
    if (address_field.empty()) continue;
    bool listed = false;
    for (std::string_view field = next_field(line); !field.empty() && !listed; field = next_field(line)) {
      listed = same_name(field, name);
    }
    if (!listed) continue;
    if (auto address = line_address(address_field)) found.push_back(*address);
  }
  return found;
}

std::optional<std::string> read_hosts_file(const std::filesystem::path& path) {
  bool cut = false;
  auto text = platform::read_file_start(path, kMaxHostsFileBytes, cut);
  if (!text) return std::nullopt;
  // A cut file ends inside a line, which is left out whole.
  if (cut) text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1);
  return std::move(*text);
}

std::optional<std::string> read_hosts_file() {
  return read_hosts_file("/etc/hosts");
}

}  // namespace va::net::dns
