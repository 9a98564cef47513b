// libFuzzer target for the search list's reading. The input is split at
// its NUL bytes into resolv.conf's text, LOCALDOMAIN, RES_OPTIONS, the name
// looked up and the host's name (a part missing: the variable unset). Whatever the bytes:
// ndots within 0..15, the list bounded, and every name asked absolute, with
// a wire form, and no more of them than the list allows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/dns/search_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net::dns;
  using va::fuzz::fail;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 4) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  const std::string_view conf = parts[0];
  const auto part = [&](std::size_t i) {
    return i < parts.size() ? std::optional<std::string_view>(parts[i]) : std::nullopt;
  };
  const std::string_view name = parts.size() >= 4 ? parts[3] : std::string_view("host");
  const std::string_view host_name = parts.size() == 5 ? parts[4] : std::string_view();
  const auto rules = search_rules(conf, part(1), parts.size() >= 4 ? part(2) : std::nullopt, host_name);
  if (rules.ndots < 0 || rules.ndots > 15) fail("ndots out of 0..15");
  if (rules.domains.size() > 65) fail("an unbounded search list");
  const auto names = candidate_names(name, rules);
  if (names.size() > rules.domains.size() + 1) fail("more names than the list allows");
  if (name.ends_with('.') && names.size() > 1) fail("an absolute name searched");
  for (const auto& asked : names) {
    if (!asked.ends_with('.') || asked.size() > 254) fail("a name asked that has no wire form", asked);
    if (asked != "." && asked.find("..") != std::string_view::npos) fail("an empty label asked", asked);
  }
  return 0;
}
