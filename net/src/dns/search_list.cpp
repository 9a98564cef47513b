#include "net/src/dns/search_list.hpp"

#include <algorithm>

#include "net/src/dns/conf_text.hpp"

namespace va::net::dns {

namespace {

constexpr int kMaxNdots = 15;
// The C library keeps every domain listed; a list this long already costs a
// lookup this many questions, so the rest of a longer one is dropped.
constexpr std::size_t kMaxDomains = 64;
// A name of more than 253 characters (254 with its final ".") has no wire
// form.
constexpr std::size_t kMaxName = 254;

// The domains of a "search" line (or LOCALDOMAIN): every word, "#" and ";"
// included, each without one dot at its start and one at its end as the
// system reads them (".a.test." is "a.test"); the root domain stays ".". A
// word left with no wire form ("a..test", "..") is kept as it is: the
// search stops there.
std::vector<std::string> domain_list(std::string_view text) {
  std::vector<std::string> domains;
  conf_text::for_each_word(text, [&](std::string_view word, std::string_view) {
    if (domains.size() >= kMaxDomains) return;
    if (word != ".") {
      if (word.starts_with('.')) word.remove_prefix(1);
      if (word.ends_with('.')) word.remove_suffix(1);
    }
    domains.emplace_back(word);
  });
  return domains;
}

void apply_options(std::string_view text, SearchRules& rules) {
  conf_text::for_each_word(text, [&](std::string_view word, std::string_view rest) {
    if (word.starts_with("ndots:")) {
      // A negative count reads as a huge one: the most.
      const int n = conf_text::leading_number(rest.substr(6));
      rules.ndots = n < 0 ? kMaxNdots : std::min(n, kMaxNdots);
    } else if (word.starts_with("no-tld-query")) {
      rules.no_tld_query = true;
    }
  });
}

// Whether `name` (dotted, with its final ".") has a wire form: labels of 1
// to 63 bytes, 253 characters at most.
bool askable(std::string_view name) {
  if (name.size() > kMaxName || name.size() < 2) return name == ".";
  std::size_t label = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

}  // namespace

SearchRules search_rules(std::string_view resolv_conf, std::optional<std::string_view> localdomain,
                         std::optional<std::string_view> res_options, std::string_view host_name) {
  SearchRules rules;
  bool listed = false;
  conf_text::for_each_line(resolv_conf, [&](std::string_view line) {
    // A line that names no domain leaves the list as it was.
    if (conf_text::keyword_line(line, "search")) {
      if (auto domains = domain_list(line.substr(6)); !domains.empty()) {
        rules.domains = std::move(domains);
        listed = true;
      }
    } else if (conf_text::keyword_line(line, "domain")) {
      // Its first word alone.
      auto domains = domain_list(line.substr(6));
      domains.resize(std::min<std::size_t>(domains.size(), 1));
      if (!domains.empty()) {
        rules.domains = std::move(domains);
        listed = true;
      }
    } else if (conf_text::keyword_line(line, "options")) {
      apply_options(line.substr(7), rules);
    }
  });
  // The variable, when set, replaces the file's list, even when it is
  // empty. It ends at a line feed, and a blank at its start stands for an
  // empty first domain: the root.
  if (localdomain) {
    std::string_view text = localdomain->substr(0, localdomain->find('\n'));
    rules.domains.clear();
    if (!text.empty() && conf_text::blank(text.front())) rules.domains.emplace_back(".");
    for (auto& domain : domain_list(text)) {
      if (rules.domains.size() < kMaxDomains) rules.domains.push_back(std::move(domain));
    }
  }
  // Neither: the host name's domain, when it has one.
  if (!listed && !localdomain) {
    const std::size_t dot = host_name.find('.');
    if (dot != std::string_view::npos && dot + 1 < host_name.size()) {
      rules.domains = domain_list(host_name.substr(dot + 1));
      rules.domains.resize(std::min<std::size_t>(rules.domains.size(), 1));
    }
  }
  if (res_options) apply_options(*res_options, rules);
  return rules;
}

std::vector<std::string> candidate_names(std::string_view name, const SearchRules& rules) {
  std::vector<std::string> names;
  if (name.empty()) return names;
  if (name.ends_with('.')) {
    if (askable(name)) names.emplace_back(name);
    return names;
  }
  const std::string as_is = std::string(name) + ".";
  const auto dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  bool asked_as_is = false;
  auto add = [&](std::string candidate) {
    if (askable(candidate)) names.push_back(std::move(candidate));
  };
  if (dots >= rules.ndots) {
    add(as_is);
    asked_as_is = true;
  }
  for (const auto& domain : rules.domains) {
    if (domain == ".") {
      // The root domain: the name as it is, asked in the list's place (as
      // often as it is listed) and not again at the end.
      add(as_is);
      asked_as_is = true;
      continue;
    }
    // A name with no wire form (an empty label, a label past 63 bytes, past
    // 253 characters in all) ends the search, as it ends the system's; the
    // name as it is may still be asked after.
    std::string candidate = std::string(name) + "." + domain + ".";
    if (domain.empty() || !askable(candidate)) break;
    names.push_back(std::move(candidate));
  }
  if (!asked_as_is && !(rules.no_tld_query && dots == 0)) add(as_is);
  return names;
}

}  // namespace va::net::dns
