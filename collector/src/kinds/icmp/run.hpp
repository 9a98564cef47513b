// The runs of the IcmpPing and IcmpPingTime kinds: settings, the
// single-target task under the run's deadline, and network discovery for an
// IcmpPing item that carries "discover_ip_ranges".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "collector/src/kinds/icmp/args.hpp"
#include "collector/src/source/source.hpp"
#include "net/src/icmp/ping.hpp"

namespace va {

// The settings of one run, read from the item's scope with the prefix
// "icmp.up." or "icmp.time." ("net.address" has none).
struct IcmpSettings {
  uint64_t timeout = 60;  // seconds, the run's deadline
  Text address;           // "net.address"
  uint64_t packet_timeout = 2;
  uint32_t interval_ms = 1000;
  uint16_t packet_size = 32;
  uint16_t num_packets = 3;
};

IcmpSettings read_icmp_settings(const VarScope& scope, std::string_view prefix);

// Ping parameters of a single-target run (the settings drive it; only `size`
// comes from the item) and of a discovery probe (the item's arguments, 2 s
// per request).
net::PingParams ping_params(std::optional<uint16_t> size, const IcmpSettings& settings);
net::PingParams discovery_ping_params(const IcmpPing& args);

// The debug forms of the argument records (TRACE records).
std::string icmp_ping_debug(const IcmpPing& args);
std::string icmp_ping_time_debug(const IcmpPingTime& args);

std::expected<void, SourceError> run_icmp_ping(IcmpPing args, const VarScope& scope, MessageEmitter emitter);
std::expected<void, SourceError> run_icmp_ping_time(IcmpPingTime args, const VarScope& scope,
                                                    MessageEmitter emitter);

// Discovery: every address of the ranges pinged as `icmp_discover_address`
// does; a range family whose echo client cannot be built is reported once
// with the client's text and skipped.
asio::awaitable<void> icmp_discovery_task(std::vector<StringWithVars> ranges, IcmpPing args,
                                          MessageEmitter emitter);
asio::awaitable<void> icmp_discover_address(asio::ip::address address, IcmpPing args, MessageEmitter emitter);

// Where the ICMP kinds take their echo clients (tests replace it).
void set_icmp_client_source(net::ClientSource source);

}  // namespace va
