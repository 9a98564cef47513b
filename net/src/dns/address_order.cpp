#include "net/src/dns/address_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include "platform/src/net/source_address.hpp"

namespace va::net::dns {

namespace {

using Bytes = asio::ip::address_v6::bytes_type;

// Every address as IPv6, an IPv4 one as its IPv4-mapped form, as the policy
// table reads them.
Bytes as_v6(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

bool in_prefix(const Bytes& a, std::array<uint8_t, 16> prefix, int length) {
  for (int bit = 0; bit < length; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((a[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

struct Policy {
  std::array<uint8_t, 16> prefix;
  int length;
  int precedence;
  int label;
};

// The C library's built-in table (no /etc/gai.conf read): the precedences
// of RFC 3484, and labels of their own for 6to4, the unspecified-compatible
// range, IPv4, site-local, unique local and Teredo addresses. Longest prefix
// first.
constexpr std::array<Policy, 8> kPolicies{{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},       // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96, 10, 4},  // ::ffff:0:0/96
    {{}, 96, 20, 3},                                                      // ::/96
    {{0x20, 0x01, 0, 0}, 32, 40, 7},                                      // 2001::/32
    {{0x20, 0x02}, 16, 30, 2},                                            // 2002::/16
    {{0xfe, 0xc0}, 10, 40, 5},                                            // fec0::/10
    {{0xfc}, 7, 40, 6},                                                   // fc00::/7
    {{}, 0, 40, 1},                                                       // ::/0
}};

const Policy& policy_of(const Bytes& a) {
  for (const auto& policy : kPolicies) {
    if (in_prefix(a, policy.prefix, policy.length)) return policy;
  }
  return kPolicies.back();
}

bool v4_mapped(const Bytes& a) {
  return in_prefix(a, kPolicies[1].prefix, 96);
}

// The scope: multicast its own; link-local for fe80::/10, ::1, 127/8 and
// 169.254/16; site-local for fec0::/10; global for the rest.
int scope_of(const Bytes& a) {
  constexpr int kLinkLocal = 2;
  constexpr int kSiteLocal = 5;
  constexpr int kGlobal = 14;
  if (v4_mapped(a)) {
    if (a[12] == 127 || (a[12] == 169 && a[13] == 254)) return kLinkLocal;
    return kGlobal;
  }
  if (a[0] == 0xff) return a[1] & 0x0f;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return kLinkLocal;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return kSiteLocal;
  if (in_prefix(a, kPolicies[0].prefix, 128)) return kLinkLocal;
  return kGlobal;
}

int common_prefix(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to) {
  int bits = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto x = static_cast<uint8_t>(a[i] ^ b[i]);
    if (x != 0) return bits + std::countl_zero(x);
    bits += 8;
  }
  return bits;
}

struct Candidate {
  std::size_t position;
  bool usable;
  bool v4;
  int scope;
  int label;
  int precedence;
  bool scope_matches;
  bool deprecated;
  bool home;
  bool label_matches;
  // The common prefix with the source: for IPv6 over all 128 bits; for
  // IPv4 only when the destination is in the source's subnet (0 outside it,
  // where a common prefix says nothing).
  int prefix;
};

Candidate candidate_of(std::size_t position, const asio::ip::address& destination,
                       const std::optional<Source>& source) {
  const Bytes d = as_v6(destination);
  const Policy& policy = policy_of(d);
  Candidate c{.position = position,
              .usable = source.has_value(),
              .v4 = destination.is_v4(),
              .scope = scope_of(d),
              .label = policy.label,
              .precedence = policy.precedence,
              .scope_matches = false,
              .deprecated = false,
              .home = false,
              .label_matches = false,
              .prefix = 0};
  if (!source) return c;
  const Bytes s = as_v6(source->address);
  c.scope_matches = scope_of(s) == c.scope;
  c.deprecated = source->deprecated;
  c.home = source->home;
  c.label_matches = policy_of(s).label == c.label;
  if (c.v4) {
    const int bits = common_prefix(d, s, 12, 16);
    c.prefix = bits >= source->prefix_length ? bits : 0;
  } else {
    c.prefix = common_prefix(d, s, 0, 16);
  }
  return c;
}

// Whether `a` goes before `b`; equals by their places.
bool before(const Candidate& a, const Candidate& b) {
  if (a.usable != b.usable) return a.usable;
  if (a.scope_matches != b.scope_matches) return a.scope_matches;
  if (a.deprecated != b.deprecated) return b.deprecated;
  if (a.home != b.home) return a.home;
  if (a.label_matches != b.label_matches) return a.label_matches;
  if (a.precedence != b.precedence) return a.precedence > b.precedence;
  if (a.scope != b.scope) return a.scope < b.scope;
  if (a.usable && b.usable && a.v4 == b.v4 && a.prefix != b.prefix) return a.prefix > b.prefix;
  return a.position < b.position;
}

// A top-down merge sort, halves of n / 2 and the rest. The comparison is not
// a strict weak order (the prefix rule holds only within a family), so the
// result depends on the order in which pairs are met; this is the order in
// which getaddrinfo's sort meets them, as seen from its results.
void merge_sort(std::vector<Candidate>& items, std::vector<Candidate>& scratch, std::size_t from,
                std::size_t to) {
  const std::size_t n = to - from;
  if (n < 2) return;
  const std::size_t middle = from + n / 2;
  merge_sort(items, scratch, from, middle);
  merge_sort(items, scratch, middle, to);
  std::size_t left = from;
  std::size_t right = middle;
  std::size_t out = from;
  while (left < middle && right < to) {
    scratch[out++] = before(items[right], items[left]) ? items[right++] : items[left++];
  }
  while (left < middle) scratch[out++] = items[left++];
  while (right < to) scratch[out++] = items[right++];
  std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(from),
            scratch.begin() + static_cast<std::ptrdiff_t>(to),
            items.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace

std::vector<std::optional<Source>> system_sources(const std::vector<asio::ip::address>& destinations) {
  auto found = platform::source_addresses(destinations);
  std::vector<std::optional<Source>> sources(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) {
      sources[i] = Source{.address = found[i]->address,
                          .prefix_length = found[i]->prefix_length,
                          .deprecated = found[i]->deprecated,
                          .home = found[i]->home};
    }
  }
  return sources;
}

void order_addresses(std::vector<asio::ip::address>& addresses, SourcesOf sources_of) {
  if (addresses.size() < 2) return;
  auto sources = sources_of(addresses);
  sources.resize(addresses.size());
  std::vector<Candidate> candidates;
  candidates.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i)
    candidates.push_back(candidate_of(i, addresses[i], sources[i]));
  std::vector<Candidate> scratch(candidates.size());
  merge_sort(candidates, scratch, 0, candidates.size());
  std::vector<asio::ip::address> ordered;
  ordered.reserve(addresses.size());
  for (const auto& c : candidates) ordered.push_back(addresses[c.position]);
  addresses = std::move(ordered);
}

}  // namespace va::net::dns
