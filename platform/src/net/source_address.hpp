// The source address the system would give a datagram towards each of a
// list of destinations, with what the interface listing says of it: its
// prefix length, and whether it is deprecated or a home address (as the
// address sorting of host-name lookups needs them). Found by connecting a
// datagram socket, which sends nothing, and a listing of the addresses
// (netlink) made where the order may turn on it and kept for a second.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <vector>

namespace va::platform {

struct SourceAddress {
  asio::ip::address address;
  // The prefix length of the interface address that is the source (0 when
  // no interface lists it).
  uint8_t prefix_length = 0;
  // Past its preferred lifetime: still usable, avoided where another is.
  bool deprecated = false;
  // A mobile node's home address.
  bool home = false;
};

// One entry per destination, in their order: nothing where the system has
// no route (or no socket could be made).
std::vector<std::optional<SourceAddress>> source_addresses(
    const std::vector<asio::ip::address>& destinations);

}  // namespace va::platform
