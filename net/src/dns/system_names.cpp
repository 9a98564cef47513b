#include "net/src/dns/system_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "net/src/dns/errors.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/probe/once.hpp"
#include "platform/src/net/interface.hpp"

namespace va::net {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One number of an IPv4 text as inet_aton reads it: "0x" (or "0X") and hex
// digits, "0" and octal digits, else decimal; at least one digit. Advances
// `at` past it; nothing when the value is beyond 32 bits.
std::optional<uint32_t> ipv4_part(std::string_view text, std::size_t& at) {
  unsigned base = 10;
  if (text[at] == '0') {
    base = 8;
    if (at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
      // "0x" with no hex digit after it reads as the number 0, ending before
      // the "x".
      if (at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
        base = 16;
        at += 2;
      }
    }
  }
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The whole text as inet_aton reads an address: one to four numbers apart
// by "."; each but the last fills one byte, the last the bytes left.
std::optional<asio::ip::address_v4> ipv4_literal(std::string_view text) {
  std::array<uint32_t, 4> parts{};
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    if (at >= text.size() || !is_digit(text[at])) return std::nullopt;
    auto part = ipv4_part(text, at);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (at == text.size()) break;
    if (text[at] != '.' || count == 4) return std::nullopt;
    ++at;
  }
  constexpr std::array<uint32_t, 4> kLastMax = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
  }
  if (parts[count - 1] > kLastMax[count - 1]) return std::nullopt;
  uint32_t value = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) value |= parts[i] << (24 - 8 * i);
  return asio::ip::address_v4(value);
}

// The zone of a scoped IPv6 address: an interface name for a link-local
// address (or a multicast one of node or link scope), else (or when no
// interface has that name) a decimal number of 32 bits.
std::optional<uint32_t> zone_index(const asio::ip::address_v6& address, std::string_view zone) {
  const auto b = address.to_bytes();
  const bool link_scope =
      address.is_link_local() || (b[0] == 0xFF && ((b[1] & 0x0F) == 1 || (b[1] & 0x0F) == 2));
  if (link_scope && !zone.empty()) {
    if (const uint32_t index = platform::interface_index(std::string(zone)); index != 0) return index;
  }
  if (zone.empty() || !is_digit(zone.front())) return std::nullopt;
  uint64_t value = 0;
  for (char c : zone) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<asio::ip::address_v6> ipv6_literal(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string_view bare = text.substr(0, percent);
  char buf[INET6_ADDRSTRLEN];
  if (bare.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, bare.data(), bare.size());
  buf[bare.size()] = '\0';
  in6_addr raw{};
  if (inet_pton(AF_INET6, buf, &raw) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &raw, bytes.size());
  asio::ip::address_v6 address(bytes);
  if (percent != std::string_view::npos) {
    auto zone = zone_index(address, text.substr(percent + 1));
    if (!zone) return std::nullopt;
    address.scope_id(*zone);
  }
  return address;
}

bool host_byte(unsigned char c) {
  return is_digit(static_cast<char>(c)) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_';
}

constexpr std::size_t kMaxLabel = 63;
// The name on the wire, length bytes and root label included.
constexpr std::size_t kMaxWireName = 255;

probe::ProcessOnce<Resolver, DnsError>& system_slot() {
  static auto* slot = new probe::ProcessOnce<Resolver, DnsError>();
  return *slot;
}

DnsError misformatted() {
  return DnsError::resolve_error(std::string(dns::kBadName));
}

}  // namespace

std::optional<asio::ip::address> parse_system_literal(std::string_view text) {
  // The C library reads a text up to its first NUL byte; a text holding one
  // is no literal ("::1" and junk after a NUL is not ::1).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (auto v4 = ipv4_literal(text)) return asio::ip::address(*v4);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  if (auto v6 = ipv6_literal(text)) return asio::ip::address(*v6);
  return std::nullopt;
}

bool askable_name(std::string_view name) {
  if (name.empty()) return false;
  // Only printable ASCII other than the space is written; a backslash
  // escapes the next byte, or three decimal digits give one.
  std::size_t wire = 1;  // the root label
  std::size_t label = 0;
  bool first_byte = true;
  for (std::size_t at = 0; at < name.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(name[at]);
    if (c <= ' ' || c > '~') return false;
    if (c == '.') {
      // An empty label, but for the root name alone and a final ".".
      if (label == 0 && !(name.size() == 1)) return false;
      if (at + 1 == name.size()) break;
      wire += label + 1;
      label = 0;
      continue;
    }
    if (c == '\\') {
      if (++at == name.size()) return false;
      c = static_cast<unsigned char>(name[at]);
      if (is_digit(static_cast<char>(c))) {
        if (at + 2 >= name.size() || !is_digit(name[at + 1]) || !is_digit(name[at + 2])) return false;
        const unsigned value = static_cast<unsigned>(c - '0') * 100 +
                               static_cast<unsigned>(name[at + 1] - '0') * 10 +
                               static_cast<unsigned>(name[at + 2] - '0');
        if (value > 255) return false;
        c = static_cast<unsigned char>(value);
        at += 2;
      } else if (c <= ' ' || c > '~') {
        return false;
      }
    }
    if (!host_byte(c) || (first_byte && c == '-')) return false;
    first_byte = false;
    if (++label > kMaxLabel) return false;
  }
  if (label > 0) wire += label + 1;
  return wire <= kMaxWireName;
}

std::expected<std::shared_ptr<Resolver>, DnsError> system_resolver() {
  return system_slot().get([]() -> std::expected<std::shared_ptr<Resolver>, DnsError> {
    auto built = Resolver::create(ResolverOptions{.search_list = true});
    if (!built) return std::unexpected(DnsError::resolve_error(built.error()));
    return *built;
  });
}

bool install_system_resolver(std::shared_ptr<Resolver> resolver) {
  return system_slot().install(std::move(resolver));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_system(
    std::shared_ptr<Resolver> resolver, std::string host) {
  if (auto literal = parse_system_literal(host)) co_return std::vector<asio::ip::address>{*literal};
  // The name servers, and the rules above, know a name by its ASCII form.
  auto ascii = dns::ascii_name(host);
  if (!ascii) co_return std::unexpected(misformatted());
  // A text that is a literal in its ASCII form ("１２７.０.０.１", in
  // fullwidth digits) is that address, as the system reads it.
  if (*ascii != host) {
    if (auto literal = parse_system_literal(*ascii)) co_return std::vector<asio::ip::address>{*literal};
  }
  if (!askable_name(*ascii)) co_return std::unexpected(misformatted());
  auto addresses = co_await resolver->lookup(std::move(*ascii));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::unexpected(DnsError::no_results());
  co_return std::move(*addresses);
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_system(std::string host) {
  if (auto literal = parse_system_literal(host)) co_return std::vector<asio::ip::address>{*literal};
  auto resolver = system_resolver();
  if (!resolver) co_return std::unexpected(std::move(resolver.error()));
  co_return co_await resolve_system(std::move(*resolver), std::move(host));
}

}  // namespace va::net
