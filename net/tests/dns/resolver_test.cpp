/*
 * Tests host-name resolution: literal address parsing, error text, hosts-file answers, and lookups
 * against a Python DNS server on loopback. The ResolverServer fixture starts that server with a
 * fixed table of names and a log file where it writes each name it is asked. It reads the server's
 * port from its first output line and builds a Resolver that uses only that server. Tests then
 * check answers, and read the log through queried() to see what was sent on the wire. Other tests
 * point a resolver at UDP sockets that never answer, to check timeouts and cancellation via
 * with_timeout.
 */
#include "net/src/dns/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

using test::Child;
using test::python;
using test::TempDir;

TEST(ParseLiteral, OnlyStandardFormsAreLiterals) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%lo", std::nullopt},
      {" 192.0.2.10", std::nullopt},
      {"192.0.2.10 ", std::nullopt},
      {"192.0.2.10:80", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"", std::nullopt},
      {"printer", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_literal_address(c.text);
    // ASSERT, not EXPECT: on a mismatch, dereferencing c.address below could reach an empty
    // optional.
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    if (parsed) {
      // The text form is compared, so the IPv4-mapped form must come back as written, not turned
      // into a plain IPv4 address.
      EXPECT_EQ(parsed->to_string(), *c.address) << c.text;
    }
  }
}

TEST(DnsErrorText, DisplayAndDebug) {
  EXPECT_EQ(DnsError::resolve_error("Domain name not found").display(),
            "DNS resolution error: Domain name not found");
  EXPECT_EQ(DnsError::resolve_error("x").debug(), "DnsResolveError { source: \"x\" }");
  EXPECT_EQ(DnsError::no_results().display(), "DNS: no results returned");
  EXPECT_EQ(DnsError::no_results().debug(), "DnsNoResults");
  EXPECT_EQ(DnsError::reverse_lookup_error().display(), "DNS: reverse lookup error");
}

// The final install succeeding shows that resolving literals never built the shared resolver.
TEST(ResolveHost, LiteralsNeverBuildTheSharedResolver) {
  async::Runtime rt(2);
  for (std::string text : {"192.0.2.10", "2001:db8::1"}) {
    auto r = rt.block_on(resolve_host(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->to_string(), text);
  }
  // Still unbuilt: a resolver could be put in its place.
  auto dead = Resolver::create({.servers = {"127.0.0.1:9"}, .use_hosts_file = false});
  ASSERT_TRUE(dead);
  EXPECT_TRUE(install_shared_resolver(*dead));
}

TEST(ResolveHost, HostsFileNamesWithOrWithoutTheirFinalDot) {
  if (test::read_file("/etc/hosts").find("localhost") == std::string::npos) {
    GTEST_SKIP() << "no localhost entry in /etc/hosts";
  }
  // A dead name server: only the hosts file can answer.
  auto r = Resolver::create({.servers = {"127.0.0.1:9"}, .use_hosts_file = true});
  ASSERT_TRUE(r) << r.error();
  async::Runtime rt(2);
  for (std::string host : {"localhost", "localhost."}) {
    auto a = rt.block_on(resolve_host(*r, host));
    ASSERT_TRUE(a) << host << ": " << a.error().display();
    EXPECT_TRUE(a->is_loopback()) << host << ": " << a->to_string();
  }
}

// A resolver of its own on loopback, answering from a fixed table.
class ResolverServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 missing";
    log_ = dir_.path() / "queries.log";
    // The server script is found under VA_SOURCE_DIR. Its arguments are the log path, then
    // name=address entries, with several addresses separated by commas.
    std::string script = std::string(std::getenv("VA_SOURCE_DIR")) + "/net/tests/dns/test_dns_server.py";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{python(), script, log_.string(), "printer=192.0.2.7",
                                 "multi.test=192.0.2.21,192.0.2.22", "v6only.test=2001:db8::5",
                                 "xn--bcher-kva.test=192.0.2.30"},
        dir_.path() / "server.out", Child::Options{.err = "/dev/null"});
    // The server prints its port as its first line. An empty result means it never started, and
    // the resolver must not be built.
    auto port = server_->first_line();
    ASSERT_TRUE(port) << "test DNS server did not start";
    auto r = Resolver::create({.servers = {"127.0.0.1:" + *port}, .use_hosts_file = false});
    ASSERT_TRUE(r) << r.error();
    resolver_ = *r;
  }

  // Reads the whole log on each call, one asked name per line in the order asked, so callers can
  // compare counts taken at different times.
  std::vector<std::string> queried() const {
    std::vector<std::string> names;
    std::istringstream in(test::read_file(log_));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  std::expected<asio::ip::address, DnsError> resolve(std::string host) {
    return rt_.block_on(resolve_host(resolver_, std::move(host)));
  }

  // Members are destroyed in reverse order: runtime, resolver and server child all go before the
  // temporary directory holding the log.
  TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<Child> server_;
  std::shared_ptr<Resolver> resolver_;
  async::Runtime rt_{2};
};

TEST_F(ResolverServer, NamesAreAbsoluteWithOrWithoutTheirFinalDot) {
  for (std::string host : {"printer", "printer."}) {
    auto r = resolve(host);
    ASSERT_TRUE(r) << host << ": " << r.error().display();
    EXPECT_EQ(r->to_string(), "192.0.2.7");
  }
  // Only the name itself was asked, never a search-list completion.
  for (const auto& name : queried()) EXPECT_EQ(name, "printer");
  // Keeps the loop above from passing when nothing was asked at all.
  EXPECT_FALSE(queried().empty());
}

// multi.test has two A records and gives the first. v6only.test has only an AAAA record and still
// resolves.
TEST_F(ResolverServer, FirstListedAddressAndEitherFamily) {
  auto multi = resolve("multi.test");
  ASSERT_TRUE(multi) << multi.error().display();
  EXPECT_EQ(multi->to_string(), "192.0.2.21");
  auto v6 = resolve("v6only.test");
  ASSERT_TRUE(v6) << v6.error().display();
  EXPECT_EQ(v6->to_string(), "2001:db8::5");
}

// resolve_host_all keeps the server's order, and a literal comes back as itself.
TEST_F(ResolverServer, EveryAddressInOrderForCallersThatTryEach) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"multi.test", {"192.0.2.21", "192.0.2.22"}},
      {"printer.", {"192.0.2.7"}},
      {"192.0.2.99", {"192.0.2.99"}},  // a literal is its own answer
      {"2001:db8::1", {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    auto all = rt_.block_on(resolve_host_all(resolver_, c.host));
    ASSERT_TRUE(all) << c.host << ": " << all.error().display();
    std::vector<std::string> texts;
    for (const auto& a : *all) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.addresses) << c.host;
  }
  auto unknown = rt_.block_on(resolve_host_all(resolver_, "nosuch.test"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "DNS resolution error: Domain name not found");
}

TEST_F(ResolverServer, FailuresCarryTheResolversMessage) {
  auto unknown = resolve("nosuch.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DnsError::Kind::DnsResolveError);
  EXPECT_EQ(unknown.error().display(), "DNS resolution error: Domain name not found");
  // The empty text is the root name, not a literal; it has no address here.
  auto empty = resolve("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), DnsError::Kind::DnsResolveError);
  // Brackets make a name.
  auto bracketed = resolve("[2001:db8::1]");
  ASSERT_FALSE(bracketed);
  EXPECT_EQ(bracketed.error().kind(), DnsError::Kind::DnsResolveError);
  // A NUL byte is in no name: the text before it is neither looked up nor
  // taken as an address.
  using namespace std::string_literals;
  for (const std::string& name : {"printer\0.other.test"s, "127.0.0.1\0junk"s}) {
    auto cut = resolve(name);
    ASSERT_FALSE(cut) << cut->to_string();
    EXPECT_EQ(cut.error().display(), "DNS resolution error: Misformatted domain name");
  }
  // No logged query contains "printer", so the text before the NUL was never sent.
  for (const auto& asked : queried()) EXPECT_EQ(asked.find("printer"), std::string::npos) << asked;
  // Bytes that are no UTF-8 have no ASCII form: refused before any query.
  const auto asked_before = queried().size();
  auto not_utf8 = resolve("\xFF.test");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "DNS resolution error: Misformatted domain name");
  EXPECT_EQ(queried().size(), asked_before);
}

TEST_F(ResolverServer, InternationalisedNamesAreAskedInTheirAsciiForm) {
  // The literal is split so that the \xBC escape ends before 'c', which would otherwise be read as
  // another hex digit.
  for (std::string host : {"b\xC3\xBC"
                           "cher.test",
                           "b\xC3\xBC"
                           "cher.test."}) {
    auto r = resolve(host);
    ASSERT_TRUE(r) << host << ": " << r.error().display();
    EXPECT_EQ(r->to_string(), "192.0.2.30");
  }
  // Every logged name is the xn-- form, whichever spelling was given and with or without the final
  // dot.
  for (const auto& name : queried()) EXPECT_EQ(name, "xn--bcher-kva.test");
}

// A reply too long for a datagram comes truncated: the same server is asked
// again over TCP, and its answer there is taken.
TEST(ResolverTransport, ATruncatedReplyIsAskedAgainOverTcp) {
  if (!test::have_program("python3")) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const auto log = dir.path() / "queries.log";
  Child server({python(), std::string(std::getenv("VA_SOURCE_DIR")) + "/net/tests/dns/test_dns_server.py",
                "--truncate", log.string(), "big.test=192.0.2.40"},
               dir.path() / "server.out", Child::Options{.err = "/dev/null"});
  auto port = server.first_line();
  ASSERT_TRUE(port) << "test DNS server did not start";
  auto r = Resolver::create({.servers = {"127.0.0.1:" + *port}, .use_hosts_file = false});
  ASSERT_TRUE(r) << r.error();
  async::Runtime rt(2);
  const auto start = std::chrono::steady_clock::now();
  auto a = rt.block_on(resolve_host(*r, "big.test"));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->to_string(), "192.0.2.40");
  // Under 2 s shows that the TCP retry followed the truncated reply at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Odd i asks printer and even i asks multi.test. The sender carries true only for the expected
// first address.
asio::awaitable<void> lookup_one(std::shared_ptr<Resolver> resolver, async::OneShotSender<bool> done, int i) {
  auto a = co_await resolve_host(resolver, i % 2 ? "printer" : "multi.test");
  (void)std::move(done).send(a && a->to_string() == (i % 2 ? "192.0.2.7" : "192.0.2.21"));
}

// All lookups are spawned before any is awaited, so they run at once. A receiver whose sender
// never sent counts as a failure through value_or(false).
asio::awaitable<int> lookup_many(std::shared_ptr<Resolver> resolver, int count) {
  std::vector<async::OneShotReceiver<bool>> done;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto [tx, rx] = async::oneshot<bool>();
    done.push_back(std::move(rx));
    async::spawn(ex, lookup_one(resolver, std::move(tx), i));
  }
  int ok = 0;
  for (auto& d : done) ok += (co_await d.recv()).value_or(false) ? 1 : 0;
  co_return ok;
}

TEST_F(ResolverServer, ManyConcurrentLookups) {
  // 64 lookups: 32 for printer and 32 for multi.test, all of which must succeed.
  EXPECT_EQ(rt_.block_on(lookup_many(resolver_, 64)), 64);
}

TEST(ResolverCancel, AnAbandonedLookupEndsAtTheCallersDeadline) {
  // A socket that takes the queries and never answers: only the caller's
  // limit ends the wait.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The socket is never read, and io is never run.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::to_string(silent.local_endpoint().port());
  auto r = Resolver::create({.servers = {"127.0.0.1:" + port}, .use_hosts_file = false});
  ASSERT_TRUE(r);
  async::Runtime rt(2);
  auto start = std::chrono::steady_clock::now();
  auto answer =
      rt.block_on(async::with_timeout(std::chrono::milliseconds(200), resolve_host(*r, "silent.test")));
  // The 200 ms limit must end the wait well before the resolver's own timeouts would.
  EXPECT_FALSE(answer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ResolverCancel, AnAbandonedLookupStartsNoFurtherRound) {
  // Rounds of 1 s: a lookup given up after 200 ms leaves its first round's
  // two questions (A and AAAA) behind, and nothing asks them again.
  ::setenv("RES_OPTIONS", "timeout:1 attempts:3", 1);
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Non-blocking, so receive returns at once when nothing is queued, letting the loop below poll.
  silent.non_blocking(true);
  auto r = Resolver::create(
      {.servers = {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}, .use_hosts_file = false});
  ::unsetenv("RES_OPTIONS");
  ASSERT_TRUE(r);
  async::Runtime rt(2);
  auto answer =
      rt.block_on(async::with_timeout(std::chrono::milliseconds(200), resolve_host(*r, "silent.test")));
  EXPECT_FALSE(answer.has_value());
  int questions = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  // Stops after 2.5 s, which covers the second and third rounds at 1 s and 2 s had they started.
  // It also stops early once a third question arrives, which fails the check below.
  while (std::chrono::steady_clock::now() < until && questions <= 2) {
    std::array<char, 512> datagram{};
    std::error_code ec;
    if (silent.receive(asio::buffer(datagram), 0, ec) > 0) {
      ++questions;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Exactly the A and AAAA questions of the first round.
  EXPECT_EQ(questions, 2);
}

}  // namespace
}  // namespace va::net
