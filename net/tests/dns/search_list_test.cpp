// The search list and the names a lookup asks, as the C library reads
// resolv.conf, LOCALDOMAIN and RES_OPTIONS (each case was checked with
// `getent ahosts` and the names a test name server was asked).
#include "net/src/dns/search_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace va::net::dns {
namespace {

using List = std::vector<std::string>;

struct Case {
  const char* what;
  std::string conf;
  std::string name;
  List asked;
  std::optional<std::string> localdomain = std::nullopt;
  std::optional<std::string> res_options = std::nullopt;
};

TEST(SearchList, NamesAskedAsTheSystemAsksThem) {
  const Case cases[] = {
      {"search list, then the name", "search a.test b.test\n", "foo", {"foo.a.test.", "foo.b.test.", "foo."}},
      {"the last of search and domain wins",
       "search a.test b.test\ndomain c.test\n",
       "foo",
       {"foo.c.test.", "foo."}},
      {"and the other way round",
       "domain c.test\nsearch a.test b.test\n",
       "foo",
       {"foo.a.test.", "foo.b.test.", "foo."}},
      {"domain takes its first word", "domain c.test d.test\n", "foo", {"foo.c.test.", "foo."}},
      {"a line naming nothing is passed over",
       "search a.test\nsearch \ndomain\nsearch\n",
       "foo",
       {"foo.a.test.", "foo."}},
      {"a keyword not at the line's start", " search a.test\n", "foo", {"foo."}},
      {"tabs and blanks", "search\ta.test\t b.test  \n", "foo", {"foo.a.test.", "foo.b.test.", "foo."}},
      {"the root domain asks the name in its place", "search .\n", "foo", {"foo."}},
      {"as often as it is listed", "search . .\n", "foo", {"foo.", "foo."}},
      {"and not again at the end", "search a.test . b.test\n", "foo", {"foo.a.test.", "foo.", "foo.b.test."}},
      {"after the name asked first",
       "search . a.test\n",
       "foo.bar",
       {"foo.bar.", "foo.bar.", "foo.bar.a.test."}},
      {"domain .", "domain .\n", "foo", {"foo."}},
      {"a final dot on a domain", "search a.test.\n", "foo", {"foo.a.test.", "foo."}},
      {"# and ; inside the line are domains",
       "#search z.test\nsearch a.test # ;b.test\n",
       "foo",
       {"foo.a.test.", "foo.#.", "foo.;b.test.", "foo."}},
      {"duplicates asked twice", "search a.test a.test\n", "foo", {"foo.a.test.", "foo.a.test.", "foo."}},
      {"a domain with no wire form is passed over",
       "search a..test b.test\n",
       "foo",
       {"foo.b.test.", "foo."}},
      {"more than six domains",
       "search d1 d2 d3 d4 d5 d6 d7\n",
       "x",
       {"x.d1.", "x.d2.", "x.d3.", "x.d4.", "x.d5.", "x.d6.", "x.d7.", "x."}},
      {"lookup lines are ignored", "search a.test\nlookup file bind\n", "foo", {"foo.a.test.", "foo."}},
      {"dots >= ndots: the name first",
       "search a.test b.test\n",
       "foo.bar",
       {"foo.bar.", "foo.bar.a.test.", "foo.bar.b.test."}},
      {"a final dot: the name alone", "search a.test\n", "foo.", {"foo."}},
      {"no name", "search a.test\n", "", {}},
      {"ndots: the last one read",
       "search a.test\noptions ndots:2 ndots:0\n",
       "foo",
       {"foo.", "foo.a.test."}},
      {"across lines",
       "search a.test\noptions ndots:0\noptions ndots:2\n",
       "foo.bar",
       {"foo.bar.a.test.", "foo.bar."}},
      {"ndots at most 15",
       "search a.test\noptions ndots:99\n",
       "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p",
       {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.a.test."}},
      {"14 dots under 15",
       "search a.test\noptions ndots:99\n",
       "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o",
       {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.a.test.", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o."}},
      {"a negative ndots is the most",
       "search a.test\noptions ndots:0 ndots:-1\n",
       "foo.bar",
       {"foo.bar.a.test.", "foo.bar."}},
      {"ndots with no number is 0", "search a.test\noptions ndots:x\n", "foo", {"foo.", "foo.a.test."}},
      {"no-tld-query: a single label never as it is",
       "search a.test b.test\noptions no-tld-query\n",
       "foo",
       {"foo.a.test.", "foo.b.test."}},
      {"but a dotted name is",
       "search a.test\noptions no-tld-query\n",
       "foo.bar",
       {"foo.bar.", "foo.bar.a.test."}},
      {"nor when ndots puts it first",
       "search a.test\noptions ndots:0 no-tld-query\n",
       "foo",
       {"foo.", "foo.a.test."}},
      {"nor with a final dot", "options no-tld-query\n", "foo.", {"foo."}},
      {"LOCALDOMAIN over the file",
       "search a.test\n",
       "foo",
       {"foo.l.test.", "foo.m.test.", "foo."},
       "l.test\tm.test"},
      {"an empty LOCALDOMAIN empties the list", "search a.test\n", "foo", {"foo."}, ""},
      {"a blank at its start is the root",
       "search a.test\n",
       "foo.bar",
       {"foo.bar.", "foo.bar.", "foo.bar.l.test."},
       "  l.test"},
      {"one blank alone", "search a.test\n", "foo", {"foo."}, " "},
      {"blanks at its end", "search a.test\n", "foo", {"foo.l.test.", "foo."}, "l.test  "},
      {"a line feed ends it", "search a.test\n", "foo", {"foo.l.test.", "foo."}, "l.test\nm.test"},
      {"# kept there too", "", "foo", {"foo.l.test.", "foo.#x.", "foo."}, "l.test. #x"},
      {"RES_OPTIONS over the file",
       "search a.test\noptions ndots:0\n",
       "foo.bar",
       {"foo.bar.a.test.", "foo.bar."},
       std::nullopt,
       "ndots:3"},
      {"RES_OPTIONS no-tld-query", "search a.test\n", "foo", {"foo.a.test."}, std::nullopt, " no-tld-query"},
  };
  for (const auto& c : cases) {
    const auto rules = search_rules(c.conf, c.localdomain, c.res_options);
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
  // A name with a domain past 253 characters is not asked; the rest are.
  const std::string label(63, 'x');
  const std::string long_domain = label + "." + label + "." + label + "." + label.substr(0, 60);
  const auto rules = search_rules("search " + long_domain + " a.test\n", std::nullopt, std::nullopt);
  EXPECT_EQ(candidate_names("foo", rules), (List{"foo.a.test.", "foo."}));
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
