// The search-list cases: resolv.conf's text, LOCALDOMAIN and RES_OPTIONS (a
// variable left out: unset), a name, and the names asked for it in order.
// The unit tests check candidate_names against each; the side-by-side test
// checks the system's resolver asks the same names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace va::net::dns::test {

using List = std::vector<std::string>;

// Each case is written positionally in this field order, so a case that needs host_name must also
// spell out localdomain and res_options, as std::nullopt when they are unset. The label in what
// does not have to be unique: "after the name asked first" is used twice.
struct SearchCase {
  const char* what;
  // This is the whole resolv.conf text, with lines ended by "\n". An empty string stands for a
  // file with no search or domain line, which lets the host name's domain fill the list. A CR,
  // vertical tab or form feed stays inside a domain and is not treated as a separator.
  std::string conf;
  // This is the name as given to the resolver. An empty name, or one with an empty label or a
  // label over 63 bytes, expects no query at all. A name with a final dot is asked alone, with no
  // search.
  std::string name;
  // These are the expected queries, fully qualified with a final dot and in the order they are
  // sent. Duplicates are kept. For example, "search a.test b.test" with "foo", which has 0 dots
  // (below the default ndots of 1), gives the two search names first and then "foo.".
  List asked;
  // std::nullopt means the variable is unset, while "" means it is set but empty. An empty value
  // leaves the list empty, so only the bare name is asked, and it also blocks the fallback to the
  // host name's domain.
  std::optional<std::string> localdomain = std::nullopt;
  // These options take effect over the file's options line. For example, the file's ndots:0 with
  // "ndots:3" here makes "foo.bar", which has 1 dot (below 3), try "foo.bar.a.test." before
  // "foo.bar.".
  std::optional<std::string> res_options = std::nullopt;
  // The host's name (gethostname); the cases without one run on a host
  // named "host".
  std::string host_name = "host";
};

// The cases are built once, on the first call, as a function-local static. Every call returns a
// const reference to that same vector, so references to it stay valid for the rest of the program.
inline const std::vector<SearchCase>& search_cases() {
  // A worked example of the ndots cap: with ndots:99 capped at 15,
  // "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p" has 15 dots, not fewer than 15, so it is asked first as it
  // is. Dropping the "p" leaves 14 dots, so the search name comes first. In the host name cases,
  // "vm.corp.test" gives the domain "corp.test", which is everything after its first dot.
  static const std::vector<SearchCase> cases = {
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
      {"a domain with no wire form ends the search",
       "search b.test a..test c.test\n",
       "foo",
       {"foo.b.test.", "foo."}},
      {"a root domain after it is not reached",
       "search b.test a..test . c.test\n",
       "foo",
       {"foo.b.test.", "foo."}},
      {"after the name asked first",
       "search b.test a..test c.test\n",
       "foo.bar",
       {"foo.bar.", "foo.bar.b.test."}},
      {"a label past 63 bytes",
       "search b.test " + std::string(64, 'x') + ".test c.test\n",
       "foo",
       {"foo.b.test.", "foo."}},
      {"one dot at each end is dropped",
       "search .a.test. .b c.test\n",
       "foo",
       {"foo.a.test.", "foo.b.", "foo.c.test.", "foo."}},
      {"two are not", "search b.test a.test.. c.test\n", "foo", {"foo.b.test.", "foo."}},
      {"nor at the start", "search b.test ..a.test c.test\n", "foo", {"foo.b.test.", "foo."}},
      {"two dots are no root", "search .. b.test\n", "foo", {"foo."}},
      {"a name with no wire form asks nothing", "search b.test\n", "foo..bar", {}},
      {"nor a label too long", "search b.test\n", std::string(64, 'x'), {}},
      {"more than six domains",
       "search d1 d2 d3 d4 d5 d6 d7\n",
       "x",
       {"x.d1.", "x.d2.", "x.d3.", "x.d4.", "x.d5.", "x.d6.", "x.d7.", "x."}},
      {"a CR, vertical tab or form feed is part of the domain",
       "search a.test\vb.test\r\n",
       "foo",
       {"foo.a.test\vb.test\r.", "foo."}},
      {"neither line: the host name's domain",
       "",
       "foo",
       {"foo.corp.test.", "foo."},
       std::nullopt,
       std::nullopt,
       "vm.corp.test"},
      {"but not over either line",
       "search a.test\n",
       "foo",
       {"foo.a.test.", "foo."},
       std::nullopt,
       std::nullopt,
       "vm.corp.test"},
      {"nor over LOCALDOMAIN", "", "foo", {"foo.l.test.", "foo."}, "l.test", std::nullopt, "vm.corp.test"},
      {"nor over an empty one", "", "foo", {"foo."}, "", std::nullopt, "vm.corp.test"},
      {"a line naming nothing is no line",
       "search \n",
       "foo.bar",
       {"foo.bar.", "foo.bar.corp.test."},
       std::nullopt,
       std::nullopt,
       "vm.corp.test"},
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
  return cases;
}

// A domain that would make the name longer than 253 characters.
inline std::string long_domain() {
  // 63 bytes is the longest label the DNS wire format allows, so each label here is valid on its
  // own.
  const std::string label(63, 'x');
  // The domain is 63+1+63+1+63+1+60 = 252 characters, which is still within 253. Adding "foo." in
  // front makes 256, so it is the joined name, not the domain, that passes the limit.
  return label + "." + label + "." + label + "." + label.substr(0, 60);
}

}  // namespace va::net::dns::test
