// Lookups of every shape, through the resolver every caller shares
// (`resolve_host`, names absolute) and the one of the callers that connect as
// the system does (`resolve_system`, the search list), side by side with
// `getent ahosts` on the same resolv.conf and hosts file where the system's
// resolver is the reference: answers too long for a datagram, CNAME chains,
// records of the type not asked, search lists as the C library reads them,
// the order of the addresses, a configuration that changes, files nobody
// writes, the descriptors waiting lookups hold, and the answer cache.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/dns/system_names.hpp"
#include "net/src/http/client.hpp"
#include "net/tests/dns/side_by_side.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using side_by_side::describe;
using side_by_side::Found;
using side_by_side::sorted;
using side_by_side::texts;

using Addresses = std::expected<std::vector<asio::ip::address>, DnsError>;

// A label of 63 bytes: CNAME chains of a few such names pass 512 bytes.
std::string long_label(char c) {
  return std::string(63, c);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n >= 2 ? n - 2 : 0;  // "." and ".."
}

// The names of the CNAME chain: chain.test, then four long names, the last
// holding the address.
std::vector<std::string> chain_table() {
  std::vector<std::string> names = {"chain.test"};
  for (char c : {'a', 'b', 'c', 'd'}) names.push_back(long_label(c) + "." + long_label(c) + ".test");
  std::vector<std::string> table;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) table.push_back(names[i] + "=cname=" + names[i + 1]);
  table.push_back(names.back() + "=127.0.0.40");
  return table;
}

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> table = {
        "many30.test=many=30", "many300.test=many=300", "many4000.test=many=4000",
        // Records of the other type in the answer.
        "swapped4.test=swapped,127.0.0.5", "swapped6.test=swapped,::5",
        // Search lists.
        "h1.b.test=127.0.0.1", "h3.x.b.test=127.0.0.5", "solo=127.0.0.9", "h5.c.test=servfail",
        "h5.b.test=127.0.0.8", "h6.c.test=refused", "h6.b.test=127.0.0.8", "ab.test=127.0.0.10",
        // The order of several addresses.
        "order.test=127.0.0.6,::1,127.0.0.7",
        // The cache.
        "cached.test=127.0.0.20,::20", "zero.test=127.0.0.21,::21,ttl=0", "short.test=127.0.0.22,::22,ttl=1",
        "dual.test=127.0.0.23,::23"};
    for (int i = 0; i <= 32; ++i)
      table.push_back("n" + std::to_string(i) + ".test=127.0.1." + std::to_string(i));
    for (auto& entry : chain_table()) table.push_back(std::move(entry));
    if (!rig_.start(table, "shaped_dns_server.py")) GTEST_SKIP() << rig_.skip_reason();
  }
  void TearDown() override {
    ::unsetenv("LOCALDOMAIN");
    ::unsetenv("RES_OPTIONS");
  }

  // A resolver made now from the system's configuration, as the callers'.
  static std::shared_ptr<Resolver> make(bool search_list) {
    auto made = Resolver::create(ResolverOptions{.search_list = search_list});
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // `host` by the system's rules through a resolver made now.
  Addresses by_system_rules(const std::string& host) {
    rig_.forget();
    auto resolver = make(true);
    if (!resolver) return std::unexpected(DnsError::no_results());
    return rt_.block_on(resolve_system(resolver, host));
  }
  // `host` as resolve_host takes it, through a resolver made now.
  Addresses absolute(const std::string& host) {
    rig_.forget();
    auto resolver = make(false);
    if (!resolver) return std::unexpected(DnsError::no_results());
    return rt_.block_on(resolve_host_all(resolver, host));
  }

  Found ours(const std::string& host) { return rig_.found(by_system_rules(host)); }

  side_by_side::Rig rig_;
  async::Runtime rt_{2};
};

// Answers over 512 bytes (truncated over UDP, whole over TCP), CNAME chains
// past 512 bytes, and answers whose records are of the type not asked: found
// (or not) as getent finds them, through both resolvers, over UDP and under
// use-vc.
TEST_F(Lookups, AnswersOfEveryLengthAndRecordsOfTheTypeAsked) {
  struct Case {
    std::string host;
    std::size_t addresses;
  };
  const Case cases[] = {
      {"many30.test", 30}, {"many300.test", 300}, {"many4000.test", 4000},
      {"chain.test", 1},   {"swapped4.test", 0},  {"swapped6.test", 0},
  };
  for (const std::string conf : {"nameserver 127.0.0.4\n", "nameserver 127.0.0.4\noptions use-vc\n"}) {
    rig_.write_resolv_conf(conf);
    for (const auto& c : cases) {
      const auto theirs = rig_.system_order(c.host);
      auto system_rules = by_system_rules(c.host);
      auto absolute_rules = absolute(c.host);
      std::printf("%-16s %s: getent %zu, ours %zu (system rules) and %zu (absolute)\n", c.host.c_str(),
                  conf.find("use-vc") != std::string::npos ? "use-vc" : "udp", theirs.size(),
                  system_rules ? system_rules->size() : 0, absolute_rules ? absolute_rules->size() : 0);
      EXPECT_EQ(theirs.size(), c.addresses) << c.host;
      for (const auto* mine : {&system_rules, &absolute_rules}) {
        if (c.addresses == 0) {
          ASSERT_FALSE(*mine) << c.host;
          EXPECT_EQ(mine->error().display(), "DNS resolution error: DNS server returned answer with no data")
              << c.host;
          continue;
        }
        ASSERT_TRUE(*mine) << c.host << ": " << mine->error().display();
        EXPECT_EQ(sorted(texts(**mine)), sorted(theirs)) << c.host;
      }
    }
  }
}

// resolve_host takes only the standard texts as addresses: "0177.0.0.1" is a
// name the server is asked for, and a name it does not know fails.
TEST_F(Lookups, OnlyTheStandardTextsAreAddressesForResolveHost) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  for (std::string host : {"0177.0.0.1", "010.0.0.1", "127.1"}) {
    auto found = absolute(host);
    ASSERT_FALSE(found) << host << " gave " << found->front().to_string();
    EXPECT_EQ(found.error().display(), "DNS resolution error: Domain name not found") << host;
    EXPECT_EQ(rig_.asked(), std::vector<std::string>{host}) << host;
  }
}

// resolv.conf and LOCALDOMAIN as the C library reads them: found and asked
// as getent finds and asks.
TEST_F(Lookups, SearchListsAsTheCLibraryReadsThem) {
  rig_.write_hosts("127.0.0.1 localhost\n127.0.0.7 hf\n");
  struct Case {
    std::string note;
    std::string resolv_conf;
    std::optional<std::string> localdomain;
    std::string host;
    std::optional<Found> expected;  // else getent's alone
  };
  const std::string ns = "nameserver 127.0.0.4\n";
  const std::string fifteen_dots = "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a";
  const Case cases[] = {
      {"search . and a single label", ns + "search .\n", std::nullopt, "solo",
       Found{{"127.0.0.9"}, {"solo"}}},
      {"search . and an unknown name", ns + "search .\n", std::nullopt, "nosuch", Found{{}, {"nosuch"}}},
      {"search . then a domain", ns + "search . b.test\n", std::nullopt, "h1",
       Found{{"127.0.0.1"}, {"h1", "h1.b.test"}}},
      {"lookup file is no line of the C library", ns + "search b.test\nlookup file\n", std::nullopt, "h1",
       Found{{"127.0.0.1"}, {"h1.b.test"}}},
      {"lookup bind leaves the hosts file read", ns + "lookup bind\n", std::nullopt, "hf",
       Found{{"127.0.0.7"}, {}}},
      {"a # inside search is a domain", ns + "search c.test #x b.test\n", std::nullopt, "h1", std::nullopt},
      {"a server failure on one domain", ns + "search c.test b.test\n", std::nullopt, "h5",
       Found{{"127.0.0.8"}, {"h5.c.test", "h5.b.test"}}},
      // A refusal ends the search list; the name as it is is still asked.
      {"a refusal on one domain", ns + "search c.test b.test\n", std::nullopt, "h6",
       Found{{}, {"h6.c.test", "h6"}}},
      {"no-tld-query", ns + "search b.test\noptions no-tld-query\n", std::nullopt, "zz",
       Found{{}, {"zz.b.test"}}},
      {"the last ndots wins", ns + "search b.test\noptions ndots:3\noptions ndots:1\n", std::nullopt, "h3.x",
       Found{{"127.0.0.5"}, {"h3.x", "h3.x.b.test"}}},
      {"the last ndots wins, the other way", ns + "search b.test\noptions ndots:1\noptions ndots:3\n",
       std::nullopt, "h3.x", Found{{"127.0.0.5"}, {"h3.x.b.test"}}},
      {"ndots held to 15", ns + "search b.test\noptions ndots:20\n", std::nullopt, fifteen_dots,
       Found{{}, {fifteen_dots, fifteen_dots + ".b.test"}}},
      {"an empty LOCALDOMAIN", ns + "search b.test\n", "", "h1", std::nullopt},
      {"a LOCALDOMAIN of blanks", ns + "search b.test\n", "   ", "h1", std::nullopt},
      // A leading blank makes an empty first domain: the name as it is.
      {"a LOCALDOMAIN with blanks around", ns + "search x.test\n", "  c.test   b.test ", "h1",
       Found{{"127.0.0.1"}, {"h1", "h1.c.test", "h1.b.test"}}},
      {"a NUL-led line", ns + std::string("\0search c.test\n", 15) + "search b.test\n", std::nullopt, "h1",
       std::nullopt},
      {"an escape is one byte", ns, std::nullopt, "\\097b.test", Found{{"127.0.0.10"}, {"ab.test"}}},
  };
  for (const auto& c : cases) {
    rig_.write_resolv_conf(c.resolv_conf);
    const auto [mine, theirs] =
        rig_.both(c.host, c.localdomain, [&](const std::string& h) { return ours(h); });
    std::printf("%-44s '%s': ours %s; getent %s\n", c.note.c_str(), c.host.c_str(), describe(mine).c_str(),
                describe(theirs).c_str());
    EXPECT_EQ(mine, theirs) << c.note;
    if (c.expected) {
      EXPECT_EQ(mine, *c.expected) << c.note;
    }
  }
}

// A hosts file line that starts with a NUL byte, read as getent reads it.
TEST_F(Lookups, AHostsLineLedByANulByte) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  rig_.write_hosts("127.0.0.1 localhost\n" + std::string(1, '\0') + "127.0.0.7 nul1\n127.0.0.8 nul2\n");
  for (std::string host : {"nul1", "nul2"}) {
    const Found mine = ours(host);
    const Found theirs = rig_.system(host);
    std::printf("'%s': ours %s; getent %s\n", host.c_str(), describe(mine).c_str(), describe(theirs).c_str());
    EXPECT_EQ(mine, theirs) << host;
  }
}

// Texts the system reads as addresses in their ASCII form, and texts it
// refuses: no question either way.
TEST_F(Lookups, TextsThatAreNoNames) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  const std::string fullwidth = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91";
  const Found mine = ours(fullwidth);
  const Found theirs = rig_.system(fullwidth);
  std::printf("fullwidth digits: ours %s; getent %s\n", describe(mine).c_str(), describe(theirs).c_str());
  EXPECT_EQ(mine, (Found{{"127.0.0.1"}, {}}));
  EXPECT_EQ(mine, theirs);
  using namespace std::string_literals;
  auto nul = by_system_rules("::1\0junk"s);
  ASSERT_FALSE(nul) << nul->front().to_string();
  EXPECT_EQ(nul.error().display(), "DNS resolution error: Misformatted domain name");
  EXPECT_TRUE(rig_.asked().empty());
}

// With several addresses, getaddrinfo's order: the first one is the one
// getent lists first.
TEST_F(Lookups, AddressesInTheOrderGetaddrinfoGives) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  for (std::string host : {"order.test", "dual.test", "localhost"}) {
    const auto theirs = rig_.system_order(host);
    auto system_rules = by_system_rules(host);
    auto first = rt_.block_on(resolve_host(make(false), host));
    ASSERT_TRUE(system_rules) << host << ": " << system_rules.error().display();
    ASSERT_TRUE(first) << host << ": " << first.error().display();
    std::string order;
    for (const auto& a : theirs) order += " " + a;
    std::printf("%s: getent%s\n", host.c_str(), order.c_str());
    EXPECT_EQ(texts(*system_rules), theirs) << host;
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(first->to_string(), theirs.front()) << host;
  }
}

// A resolver that lives on (as every caller's does) reads a rewritten
// resolv.conf's search list and ndots again, as the system's resolver does.
TEST_F(Lookups, ARewrittenSearchListReachesTheRunningResolver) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\nsearch c.test\n");
  auto resolver = make(true);
  ASSERT_TRUE(resolver);
  auto before = rt_.block_on(resolve_system(resolver, "h1"));
  EXPECT_FALSE(before);
  rig_.write_resolv_conf("nameserver 127.0.0.4\nsearch b.test\n");
  std::this_thread::sleep_for(1100ms);
  rig_.forget();
  auto after = rt_.block_on(resolve_system(resolver, "h1"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(texts(*after), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(rig_.asked(), std::vector<std::string>{"h1.b.test"});
  rig_.write_resolv_conf("nameserver 127.0.0.4\nsearch b.test\noptions ndots:2\n");
  std::this_thread::sleep_for(1100ms);
  rig_.forget();
  auto ndots = rt_.block_on(resolve_system(resolver, "h3.x"));
  ASSERT_TRUE(ndots) << ndots.error().display();
  EXPECT_EQ(rig_.asked(), std::vector<std::string>{"h3.x.b.test"});
}

// resolv.conf or the hosts file a FIFO nobody writes: the lookup neither
// waits on it nor holds its caller; it goes on as without the file.
TEST_F(Lookups, FilesNobodyWritesHoldNoLookup) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  const auto fifo = rig_.dir().path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* over;
    std::string host;
    std::optional<std::string> address;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/hosts", "many30.test", "127.1.0.0", ""},
      // No configuration: the C library's default server, 127.0.0.1, where
      // nothing listens.
      {"/etc/resolv.conf", "many30.test", std::nullopt,
       "DNS resolution error: Could not contact DNS servers"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::mount(fifo.c_str(), c.over, nullptr, MS_BIND, nullptr), 0) << c.over;
    auto resolver = make(true);
    const auto start = Clock::now();
    auto found = rt_.block_on(async::with_timeout(3s, resolve_system(resolver, c.host)));
    const auto took = Clock::now() - start;
    ::umount2(c.over, MNT_DETACH);
    std::printf("%s a FIFO: %.3f s\n", c.over, std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 2s) << c.over;
    ASSERT_TRUE(found) << c.over << ": held past its deadline";
    if (c.address) {
      ASSERT_TRUE(*found) << c.over << ": " << found->error().display();
      EXPECT_EQ(sorted(texts(**found)).front(), *c.address);
    } else {
      ASSERT_FALSE(*found);
      EXPECT_EQ(found->error().display(), c.error);
    }
  }
}

// Under no-aaaa a failure says what failed, not that the name has no
// address.
TEST_F(Lookups, NoAaaaFailuresKeepTheirText) {
  struct Case {
    std::string resolv_conf;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.4\noptions no-aaaa\n", "nosuch.test", "Domain name not found"},
      {"nameserver 127.0.0.2\noptions no-aaaa\n", "many30.test", "Could not contact DNS servers"},
      {"nameserver 127.0.0.4\noptions no-aaaa\n", "swapped4.test", "DNS server returned answer with no data"},
  };
  for (const auto& c : cases) {
    rig_.write_resolv_conf(c.resolv_conf);
    auto found = absolute(c.host);
    ASSERT_FALSE(found) << c.host;
    EXPECT_EQ(found.error().display(), "DNS resolution error: " + c.error) << c.resolv_conf;
  }
}

// The HTTP client looks "localhost" and its subdomains up as the system does:
// the hosts file says where they are.
TEST_F(Lookups, HttpReadsTheHostsFileForLocalhost) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  rig_.write_hosts("127.0.0.12 localhost\n127.0.0.13 app.localhost\n");
  for (const char* address : {"127.0.0.12", "127.0.0.13"}) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    ::listen(listener, 1);
    std::thread server([&] {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
    const std::string host = std::string(address) == "127.0.0.12" ? "localhost" : "app.localhost";
    auto resolver = make(true);
    auto client = http::HttpClient::create({.resolver = resolver});
    ASSERT_TRUE(client);
    auto prepared = client->prepare(http::Method::Get,
                                    "http://" + host + ":" + std::to_string(ntohs(addr.sin_port)) + "/", {},
                                    std::nullopt);
    ASSERT_TRUE(prepared);
    auto response = rt_.block_on(client->send(std::move(*prepared)));
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    ASSERT_TRUE(response) << host << ": " << response.error().display();
    EXPECT_EQ(response->status, 200) << host;
    EXPECT_EQ(rig_.system_order(host), std::vector<std::string>{address});
  }
}

// 200 lookups a second given up at a silent server (timeout:30 attempts:5,
// so each would wait minutes): the process holds a few descriptors, not one
// per lookup.
TEST_F(Lookups, AbandonedLookupsHoldFewDescriptors) {
  const int silent = side_by_side::bind_udp_53("127.0.0.3");
  ASSERT_GE(silent, 0);
  rig_.write_resolv_conf("nameserver 127.0.0.3\noptions timeout:30 attempts:5\n");
  auto resolver = make(false);
  ASSERT_TRUE(resolver);
  std::size_t most = 0;
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (int i = 0; i < 600; ++i) {
      async::spawn(ex, [](std::shared_ptr<Resolver> r, int n) -> asio::awaitable<void> {
        (void)co_await async::with_timeout(10ms, resolve_host(r, "silent" + std::to_string(n) + ".test"));
      }(resolver, i));
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (i % 20 == 0) most = std::max(most, open_descriptors());
    }
  }());
  ::close(silent);
  std::printf("600 lookups abandoned over 3 s: at most %zu descriptors\n", most);
  EXPECT_LE(most, 64u);
}

// The answer cache: one question per type for a name asked again within its
// TTL, nothing kept for a TTL of 0 or a name that does not exist, emptied by
// a changed resolv.conf, 32 answers at most (the least recently used out
// first); the hosts file is read at every lookup.
TEST_F(Lookups, TheAnswerCache) {
  rig_.write_resolv_conf("nameserver 127.0.0.4\n");
  auto resolver = make(false);
  ASSERT_TRUE(resolver);
  auto questions_for = [&](const std::string& host, int times) {
    rig_.forget();
    for (int i = 0; i < times; ++i) (void)rt_.block_on(resolve_host_all(resolver, host));
    return rig_.questions();
  };
  EXPECT_EQ(questions_for("cached.test", 100), 2u);
  EXPECT_EQ(questions_for("cached.test", 10), 0u);
  EXPECT_EQ(questions_for("zero.test", 3), 6u);
  EXPECT_EQ(questions_for("nosuch.test", 3), 6u);
  EXPECT_EQ(questions_for("short.test", 2), 2u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(questions_for("short.test", 1), 2u) << "kept past its TTL";
  // The hosts file, read anew.
  rig_.write_hosts("127.0.0.1 localhost\n127.0.0.30 fromhosts\n");
  auto one = rt_.block_on(resolve_host(resolver, "fromhosts"));
  rig_.write_hosts("127.0.0.1 localhost\n127.0.0.31 fromhosts\n");
  auto two = rt_.block_on(resolve_host(resolver, "fromhosts"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->to_string(), "127.0.0.30");
  EXPECT_EQ(two->to_string(), "127.0.0.31");
  // A changed resolv.conf empties it.
  rig_.write_resolv_conf("nameserver 127.0.0.4\n# changed\n");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(questions_for("cached.test", 2), 2u);

  // 32 answers: under no-aaaa one a name.
  rig_.write_resolv_conf("nameserver 127.0.0.4\noptions no-aaaa\n");
  auto small = make(false);
  auto names_asked = [&](int from, int to) {
    rig_.forget();
    for (int i = from; i <= to; ++i)
      (void)rt_.block_on(resolve_host(small, "n" + std::to_string(i) + ".test"));
    return rig_.questions();
  };
  EXPECT_EQ(names_asked(0, 31), 32u);
  EXPECT_EQ(names_asked(0, 0), 0u);    // n0 the most recently used now
  EXPECT_EQ(names_asked(32, 32), 1u);  // n1 out
  EXPECT_EQ(names_asked(0, 0), 0u);
  EXPECT_EQ(names_asked(2, 31), 0u);
  EXPECT_EQ(names_asked(1, 1), 1u);
}

}  // namespace
}  // namespace va::net
