// The limits the system's resolver puts on one lookup, read from its
// configuration as the C library reads them: "options" lines of
// /etc/resolv.conf, then the RES_OPTIONS environment variable over them.
// "timeout:n" is the wait for each name server in seconds (at most 30, at
// least 1 in effect), "attempts:n" how many rounds of the server list are made
// (at most 5), "rotate" starts each lookup at the next server. Any other
// option, and "retrans:" or "retry:" which the C library does not know, is
// left alone.
#pragma once

#include <optional>
#include <string_view>

namespace va::net::dns {

struct LookupLimits {
  int timeout_seconds = 5;
  int attempts = 2;
  bool rotate = false;
};

// The limits of `resolv_conf` (the file's text) with `res_options` (the
// variable's value, when set) applied after it.
LookupLimits lookup_limits(std::string_view resolv_conf, std::optional<std::string_view> res_options);

// The limits of the system's configuration (/etc/resolv.conf and the
// environment) as it is now.
LookupLimits system_lookup_limits();

}  // namespace va::net::dns
