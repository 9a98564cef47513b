// Addresses in the order getaddrinfo gives them: destination address
// selection with the C library's built-in policy table (usable destinations
// first, matching scope, no deprecated source, a home source, matching
// label, higher precedence, smaller scope, longest matching prefix with the
// source address the system would use), equals kept in their order.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <vector>

namespace va::net::dns {

// The source address the system would use towards a destination, and what
// its interface says of it.
struct Source {
  asio::ip::address address;
  uint8_t prefix_length = 0;
  bool deprecated = false;
  bool home = false;
};

// The sources towards each of `destinations`, in their order; nothing where
// the system has no route there (an unusable destination).
using SourcesOf = std::vector<std::optional<Source>> (*)(const std::vector<asio::ip::address>& destinations);

// The system's answer (a connected datagram socket per destination, no
// packet sent).
std::vector<std::optional<Source>> system_sources(const std::vector<asio::ip::address>& destinations);

void order_addresses(std::vector<asio::ip::address>& addresses, SourcesOf sources_of = &system_sources);

}  // namespace va::net::dns
