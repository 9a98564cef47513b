// The search list as the C library reads it: the last "search" or "domain"
// line of resolv.conf (LOCALDOMAIN over both when set; with neither, the
// domain of the host's name, what follows its first dot), "options ndots:"
// (the last one read wins, at most 15) and "no-tld-query" (RES_OPTIONS over
// the file), and the names a lookup asks for one name, in the order it asks
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace va::net::dns {

struct SearchRules {
  // The domains in order, as written (without a final "."; the root domain
  // "." kept as ".").
  std::vector<std::string> domains;
  int ndots = 1;
  bool no_tld_query = false;
};

// `host_name` is the system's (gethostname); empty when unknown.
SearchRules search_rules(std::string_view resolv_conf, std::optional<std::string_view> localdomain,
                         std::optional<std::string_view> res_options, std::string_view host_name = {});

// The absolute names (each with its final ".") asked for `name` (ASCII): a
// name with a final "." only as it is; else as it is first when it has
// ndots dots or more, each domain appended, and as it is last when it has
// fewer (but not a single label under "no-tld-query").
std::vector<std::string> candidate_names(std::string_view name, const SearchRules& rules);

}  // namespace va::net::dns
