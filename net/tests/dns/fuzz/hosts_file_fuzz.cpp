// libFuzzer target for the hosts file's reading. The input is the file; the
// names looked up are the second field of its first line and a fixed one.
// Whatever the bytes: no read past the end, at most one address a line, and
// no address with a zone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/dns/hosts_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net::dns;
  const std::string_view hosts(reinterpret_cast<const char*>(data), size);
  const std::size_t lines = static_cast<std::size_t>(std::count(hosts.begin(), hosts.end(), '\n')) + 1;
  std::string_view first = hosts.substr(0, hosts.find('\n'));
  const std::size_t blank = first.find_first_of(" \t");
  std::string_view name = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
  name = name.substr(0, name.find_first_of(" \t#"));
  for (std::string_view asked : {name, std::string_view("localhost")}) {
    const auto found = hosts_addresses(hosts, asked);
    if (found.size() > lines) va::fuzz::fail("more addresses than lines");
    for (const auto& address : found) {
      if (address.is_v6() && address.to_v6().scope_id() != 0) va::fuzz::fail("an address with a zone");
    }
  }
  return 0;
}
