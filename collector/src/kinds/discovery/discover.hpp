// Network discovery over address ranges: the range loop shared by the kinds
// that discover (ICMP, SSH). It walks the addresses of the ranges in order,
// one probe task per address, at most 100 in flight: when 100 are pending it
// waits for all of them, in the order they started, before the next address.
// Probes report through their own emitter copy (NetworkDiscovery events);
// the loop itself reports only refusals.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "net/src/addr/address_range.hpp"

namespace va {

inline constexpr std::size_t kDiscoveryBatchSize = 100;
// A run scanning more addresses than this (over all its ranges) is refused
// whole: a mistyped range such as 0.0.0.0/0 would otherwise sweep the
// Internet from the customer's network, and a short IPv6 prefix would keep
// the item busy for ever.
inline constexpr uint64_t kDiscoveryMaxAddresses = 65536;

// The Error text of a refused run.
std::string discovery_limit_text();

// The probe of one address: a task that reports through `emitter`.
using DiscoveryProbe =
    std::function<asio::awaitable<void>(asio::ip::address address, MessageEmitter emitter)>;

// Lets a kind drop the ranges it cannot probe (reporting why through the
// emitter) before anything is sent.
using DiscoveryCheck = std::function<std::vector<net::AddressRange>(std::vector<net::AddressRange> ranges,
                                                                    const MessageEmitter& emitter)>;

// The ranges whose text parses, in order; others are skipped silently.
std::vector<net::AddressRange> parse_discovery_ranges(const std::vector<StringWithVars>& ranges);

// Whether the ranges hold at most kDiscoveryMaxAddresses addresses in all.
bool within_discovery_limit(const std::vector<net::AddressRange>& ranges);

// The range loop. Ends when every probe it started has ended; drops its
// emitter last.
asio::awaitable<void> discover_ranges(std::vector<StringWithVars> ranges, MessageEmitter emitter,
                                      DiscoveryProbe probe, DiscoveryCheck check = {});

}  // namespace va
