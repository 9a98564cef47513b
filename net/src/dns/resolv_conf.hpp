// The system resolver's configuration as the C library reads it: the name
// servers of /etc/resolv.conf and the limits it puts on one lookup ("options"
// lines, then the RES_OPTIONS environment variable over them).
// "timeout:n" is the wait on the first name server in seconds (at most 30, at
// least 1 in effect), "attempts:n" how many rounds of the server list are made
// (at most 5), "rotate" starts each lookup at the next server, "use-vc" asks
// over TCP, "no-aaaa" asks no AAAA question, "no-reload" keeps the
// configuration first read. Any other option, and "retrans:" or "retry:"
// which the C library does not know, is left alone.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace va::net::dns {

struct LookupLimits {
  int timeout_seconds = 5;
  int attempts = 2;
  bool rotate = false;
  bool use_vc = false;
  bool no_aaaa = false;
  bool no_reload = false;
};

// The limits of `resolv_conf` (the file's text) with `res_options` (the
// variable's value, when set) applied after it.
LookupLimits lookup_limits(std::string_view resolv_conf, std::optional<std::string_view> res_options);

// The limits of the system's configuration (/etc/resolv.conf and the
// environment) as it is now.
LookupLimits system_lookup_limits();

// The C library asks at most this many name servers, the first listed.
inline constexpr std::size_t kMaxNameServers = 3;

// The "nameserver" addresses of `resolv_conf` in their order, at most
// kMaxNameServers: an IPv4 address as inet_aton reads it ("127.1" too), an
// IPv6 address with an optional "%interface"; anything else on the line after
// the address is ignored, and a line whose address does not read is skipped.
// None listed gives the C library's own default, 127.0.0.1.
std::vector<asio::ip::address> name_servers(std::string_view resolv_conf);

}  // namespace va::net::dns
