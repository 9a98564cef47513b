// Host texts read as the system's resolver reads them: the literals of
// inet_aton and getaddrinfo, the names no name server is asked for, and
// lookups side by side with `getent ahosts` on the same resolv.conf and hosts
// file (the search list, `domain`, LOCALDOMAIN, `ndots:`, the hosts file,
// final dots), comparing what each found and which names each asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/src/async/runtime.hpp"
#include "net/src/dns/system_names.hpp"
#include "net/tests/dns/side_by_side.hpp"
#include "platform/src/net/interface.hpp"

namespace va::net {
namespace {

using side_by_side::describe;
using side_by_side::Found;

TEST(SystemLiterals, ReadAsInetAtonAndGetaddrinfoReadThem) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},             // the last number fills the bytes left
      {"10.1.65535", "10.1.255.255"},     //
      {"0x7f.0.0.1", "127.0.0.1"},        // hexadecimal
      {"0X7F.0.0.0x1", "127.0.0.1"},      //
      {"0177.0.0.1", "127.0.0.1"},        // octal
      {"2130706433", "127.0.0.1"},        // one number for all four bytes
      {"4294967295", "255.255.255.255"},  //
      {"0", "0.0.0.0"},                   //
      {"4294967296", std::nullopt},       // beyond 32 bits
      {"99999999999999999999", std::nullopt},
      {"256.0.0.1", std::nullopt},   // a byte over 255
      {"1.2.3.256", std::nullopt},   //
      {"1.2.65536", std::nullopt},   //
      {"08.0.0.1", std::nullopt},    // not an octal digit
      {"0x.0.0.1", std::nullopt},    // "0x" without a digit
      {"1e2", std::nullopt},         //
      {"1.2.3.4.5", std::nullopt},   // five numbers
      {"127.0.0.1.", std::nullopt},  // a final dot: a name
      {"127..1", std::nullopt},      //
      {".1", std::nullopt},          //
      {"", std::nullopt},            //
      {"127.0.0.1 ", std::nullopt},  // nothing trimmed
      {" 127.0.0.1", std::nullopt},  //
      {std::string("127.0.0.1\0junk", 14), std::nullopt},
      {"+1", std::nullopt},  //
      {"::1", "::1"},        // IPv6 in its standard forms
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"2001:db8::1", "2001:db8::1"},    //
      {"[::1]", std::nullopt},           // brackets belong to URLs
      {"::1%1", "::1"},                  // a zone by number
      {"::1%lo", std::nullopt},          // an interface name only for a link-local address
      {"::1%4294967296", std::nullopt},  //
      {"::1%", std::nullopt},            //
      {"1::2::3", std::nullopt},         //
  };
  for (const auto& c : cases) {
    const auto got = parse_system_literal(c.text);
    if (!c.address) {
      EXPECT_FALSE(got) << "'" << c.text << "' gave " << got->to_string();
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // The address without its zone, which asio would print by name.
    const std::string text =
        got->is_v6() ? asio::ip::address_v6(got->to_v6().to_bytes()).to_string() : got->to_string();
    EXPECT_EQ(text, *c.address) << c.text;
    // The C library's own reading of the IPv4 forms agrees (it stops at a
    // blank, which none of these texts holds).
    if (c.text.find_first_of(std::string(" \0", 2)) == std::string::npos) {
      in_addr raw{};
      const bool libc = ::inet_aton(c.text.c_str(), &raw) != 0;
      EXPECT_EQ(libc, got->is_v4()) << c.text;
      if (libc && got->is_v4()) {
        EXPECT_EQ(ntohl(raw.s_addr), got->to_v4().to_uint()) << c.text;
      }
    }
  }
  // And the texts it refuses.
  for (const auto& c : cases) {
    if (c.address || c.text.find_first_of(std::string(" \0:", 3)) != std::string::npos) continue;
    in_addr raw{};
    EXPECT_EQ(::inet_aton(c.text.c_str(), &raw), 0) << c.text;
  }
}

TEST(SystemLiterals, ZoneIndexes) {
  auto numbered = parse_system_literal("::1%7");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->to_v6().scope_id(), 7u);
  // A link-local address takes an interface's name.
  const uint32_t lo = platform::interface_index("lo");
  if (lo != 0) {
    auto named = parse_system_literal("fe80::1%lo");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->to_v6().scope_id(), lo);
  }
  EXPECT_FALSE(parse_system_literal("fe80::1%no-such-interface"));
}

TEST(SystemNames, NamesNoNameServerIsAskedFor) {
  struct Case {
    std::string name;
    bool askable;
  };
  const Case cases[] = {
      {"h1", true},
      {"h1.b.test", true},
      {"h1.", true},
      {".", true},  // the root
      {"127.0.0.1.", true},
      {"localhost.", true},
      {"a_b.x-y.test", true},
      {"x.-net", true},  // only the first byte may not be "-"
      {"x-.net", true},
      {"xn--bcher-kva.test", true},
      {"\\097b.test", true},  // "ab.test", escaped
      {"", false},
      {"x.net..", false},
      {"x..net", false},
      {".x.net", false},
      {"..", false},
      {"-x.net", false},
      {"\\045x.net", false},  // "-x.net", escaped
      {"a b", false},
      {"a*b", false},
      {"a/b", false},
      {"[::1]", false},
      {"::1%lo", false},
      {"a\\.b", false},  // a dot inside a label
      {"a\\1b", false},  // too few digits
      {"a\\256", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xBC.test", false},  // bytes beyond ASCII (an internationalised name is converted first)
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
      // 255 bytes on the wire at most: 3 labels of 63 and one of 61, and one more.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(askable_name(c.name), c.askable) << "'" << c.name << "'";
}

// The live cases: a name server on 127.0.0.4 that knows a few names.
class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.start({"h1.b.test=127.0.0.1", "h2.c.test=127.0.0.2", "x.net=127.0.0.3", "h3.x.b.test=127.0.0.5",
                     "dual.b.test=127.0.0.6,::1"}))
      GTEST_SKIP() << rig_.skip_reason();
  }
  void TearDown() override { ::unsetenv("LOCALDOMAIN"); }

  // A resolver made now from the system's configuration looks `host` up by
  // the system's rules.
  Found ours(const std::string& host) {
    rig_.forget();
    auto resolver = Resolver::create(ResolverOptions{.search_list = true});
    EXPECT_TRUE(resolver) << resolver.error();
    if (!resolver) return Found{};
    return rig_.found(rt_.block_on(resolve_system(*resolver, host)));
  }

  side_by_side::Rig rig_;
  async::Runtime rt_{2};
};

TEST_F(SideBySide, FoundAndAskedAsTheSystemsResolverFindsAndAsks) {
  struct Case {
    std::string note;
    std::string resolv_conf;
    std::optional<std::string> localdomain;
    std::string host;
    Found expected;
  };
  const std::string search = "nameserver 127.0.0.4\nsearch b.test\n";
  const Case cases[] = {
      // The search list.
      {"search", search, std::nullopt, "h1", {{"127.0.0.1"}, {"h1.b.test"}}},
      {"domain", "nameserver 127.0.0.4\ndomain b.test\n", std::nullopt, "h1", {{"127.0.0.1"}, {"h1.b.test"}}},
      {"LOCALDOMAIN over the file",
       "nameserver 127.0.0.4\nsearch c.test\n",
       "b.test",
       "h1",
       {{"127.0.0.1"}, {"h1.b.test"}}},
      {"the second domain of the list",
       "nameserver 127.0.0.4\nsearch c.test b.test\n",
       std::nullopt,
       "h1",
       {{"127.0.0.1"}, {"h1.c.test", "h1.b.test"}}},
      {"a dotted name as it is first", search, std::nullopt, "h1.x", {{}, {"h1.x", "h1.x.b.test"}}},
      {"ndots:2 puts the list first",
       "nameserver 127.0.0.4\nsearch b.test\noptions ndots:2\n",
       std::nullopt,
       "h3.x",
       {{"127.0.0.5"}, {"h3.x.b.test"}}},
      {"a final dot: the name alone", search, std::nullopt, "h1.", {{}, {"h1"}}},
      {"both families", search, std::nullopt, "dual", {{"127.0.0.6", "::1"}, {"dual.b.test"}}},
      // Literals: no question.
      {"127.1", search, std::nullopt, "127.1", {{"127.0.0.1"}, {}}},
      {"hexadecimal", search, std::nullopt, "0x7f.0.0.1", {{"127.0.0.1"}, {}}},
      {"one number", search, std::nullopt, "2130706433", {{"127.0.0.1"}, {}}},
      {"octal", search, std::nullopt, "0177.0.0.1", {{"127.0.0.1"}, {}}},
      {"IPv6", search, std::nullopt, "::1", {{"::1"}, {}}},
      // Names with a final dot are names, asked as they are.
      {"an address with a final dot", search, std::nullopt, "127.0.0.1.", {{}, {"127.0.0.1"}}},
      {"localhost with a final dot", search, std::nullopt, "localhost.", {{}, {"localhost"}}},
      {"a name with a final dot", search, std::nullopt, "x.net.", {{"127.0.0.3"}, {"x.net"}}},
      // Refused without a question.
      {"two final dots", search, std::nullopt, "x.net..", {{}, {}}},
      {"an empty label", search, std::nullopt, "x..net", {{}, {}}},
      {"brackets", search, std::nullopt, "[::1]", {{}, {}}},
      {"a blank", search, std::nullopt, "127.0.0.1 ", {{}, {}}},
      {"a star", search, std::nullopt, "a*b", {{}, {}}},
      {"the empty text", search, std::nullopt, "", {{}, {}}},
      // The hosts file, by the name as written.
      {"localhost", search, std::nullopt, "localhost", {{"127.0.0.1", "::1"}, {}}},
  };
  for (const auto& c : cases) {
    rig_.write_resolv_conf(c.resolv_conf);
    const auto [mine, theirs] =
        rig_.both(c.host, c.localdomain, [&](const std::string& h) { return ours(h); });
    std::printf("%-32s '%s': ours %s; getent %s\n", c.note.c_str(), c.host.c_str(), describe(mine).c_str(),
                describe(theirs).c_str());
    EXPECT_EQ(mine, c.expected) << c.note << ": " << describe(mine);
    EXPECT_EQ(theirs, c.expected) << c.note << " (getent): " << describe(theirs);
  }
}

TEST_F(SideBySide, TheHostsFileByTheNameAsWritten) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\nsearch b.test\n");
  rig_.write_hosts("127.0.0.1 localhost\n127.0.0.7 hf Alias.Test\n127.0.0.8 hg.b.test\n");
  struct Case {
    std::string host;
    Found expected;
  };
  const Case cases[] = {
      {"hf", {{"127.0.0.7"}, {}}},
      {"alias.test", {{"127.0.0.7"}, {}}},  // in any case
      {"hf.", {{}, {"hf"}}},                // not with a final dot
      {"hg", {{}, {"hg.b.test", "hg"}}},    // the search list is for the name servers
  };
  for (const auto& c : cases) {
    const Found mine = ours(c.host);
    const Found theirs = rig_.system(c.host);
    std::printf("'%s': ours %s; getent %s\n", c.host.c_str(), describe(mine).c_str(),
                describe(theirs).c_str());
    EXPECT_EQ(mine, c.expected) << c.host << ": " << describe(mine);
    EXPECT_EQ(theirs, c.expected) << c.host << " (getent): " << describe(theirs);
  }
  // A hosts file without localhost: the name servers are asked for it.
  rig_.write_hosts("127.0.0.7 hf\n");
  for (std::string host : {"localhost", "a.localhost", "LOCALHOST", "localhost."}) {
    const Found mine = ours(host);
    const Found theirs = rig_.system(host);
    std::printf("'%s' not in the hosts file: ours %s; getent %s\n", host.c_str(), describe(mine).c_str(),
                describe(theirs).c_str());
    EXPECT_FALSE(mine.asked.empty()) << host;
    EXPECT_EQ(mine, theirs) << host;
  }
}

}  // namespace
}  // namespace va::net
