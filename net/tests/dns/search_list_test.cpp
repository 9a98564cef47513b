// The search list and the names a lookup asks, as the C library reads
// resolv.conf, LOCALDOMAIN and RES_OPTIONS (each case was checked with
// `getent ahosts` and the names a test name server was asked).
#include "net/src/dns/search_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/tests/dns/search_cases.hpp"

namespace va::net::dns {
namespace {

using List = std::vector<std::string>;

TEST(SearchList, NamesAskedAsTheSystemAsksThem) {
  for (const auto& c : test::search_cases()) {
    const auto rules = search_rules(c.conf, c.localdomain, c.res_options, c.host_name);
    EXPECT_EQ(candidate_names(c.name, rules), c.asked) << c.what;
  }
}

TEST(SearchList, RulesRead) {
  const auto rules =
      search_rules("search a.test. . b.test\noptions timeout:3 ndots:4 rotate\n", std::nullopt, std::nullopt);
  EXPECT_EQ(rules.domains, (List{"a.test", ".", "b.test"}));
  EXPECT_EQ(rules.ndots, 4);
  EXPECT_FALSE(rules.no_tld_query);
  const auto plain = search_rules("", std::nullopt, std::nullopt);
  EXPECT_TRUE(plain.domains.empty());
  EXPECT_EQ(plain.ndots, 1);
}

TEST(SearchList, NamesTooLongToAsk) {
  // A domain that makes the name longer than 253 characters ends the
  // search there; the name as it is is still asked.
  const auto rules = search_rules("search " + test::long_domain() + " a.test\n", std::nullopt, std::nullopt);
  EXPECT_EQ(candidate_names("foo", rules), List{"foo."});
  EXPECT_EQ(candidate_names(std::string(64, 'y'), rules), List{});
}

TEST(SearchList, BoundedList) {
  std::string conf = "search";
  for (int i = 0; i < 1000; ++i) conf += " d" + std::to_string(i);
  const auto rules = search_rules(conf + "\n", std::nullopt, std::nullopt);
  EXPECT_EQ(rules.domains.size(), 64u);
  EXPECT_EQ(candidate_names("x", rules).size(), 65u);
}

}  // namespace
}  // namespace va::net::dns
