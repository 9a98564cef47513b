// Addresses in the order getaddrinfo gives them: destination address
// selection with the C library's default policy table (usable destinations
// first, matching scope, matching label, higher precedence, smaller scope,
// longest matching prefix with the source address the system would use),
// equals kept in their order.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <vector>

namespace va::net::dns {

// The source address the system would use towards `destination`; nothing
// when it has no route there (an unusable destination).
using SourceOf = std::optional<asio::ip::address> (*)(const asio::ip::address& destination);

// The system's answer (a connected datagram socket, no packet sent).
std::optional<asio::ip::address> system_source_of(const asio::ip::address& destination);

void order_addresses(std::vector<asio::ip::address>& addresses, SourceOf source_of = &system_source_of);

}  // namespace va::net::dns
