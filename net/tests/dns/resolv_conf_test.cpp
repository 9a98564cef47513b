// The resolver's limits as the system's resolver reads them from
// resolv.conf, and lookups through the system's configuration measured side
// by side with the system's own resolver (`getent ahosts`) on the same file.
// The live cases run in their own network and mount namespaces
// (resolv-conf-run.sh), where /etc/resolv.conf is the test's to write and the
// name servers are on loopback port 53: 127.0.0.2 refuses (nothing listens,
// so the kernel answers "port unreachable"), 127.0.0.3 takes queries and
// never answers, 127.0.0.4 answers from a table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/src/async/runtime.hpp"
#include "net/src/dns/resolv_conf.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/http/client.hpp"
#include "net/src/tcp/tcp.hpp"
#include "net/tests/dns/side_by_side.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Child;
using test::TempDir;

TEST(LookupLimits, ReadAsTheCLibraryReadsThem) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> env;
    int timeout;
    int attempts;
    bool rotate;
  };
  const Case cases[] = {
      {"nothing said", "nameserver 127.0.0.1\n", std::nullopt, 5, 2, false},
      {"all three", "options timeout:1 attempts:1 rotate\n", std::nullopt, 1, 1, true},
      {"tabs, several lines, the last word wins", "options\ttimeout:3\noptions timeout:4\tattempts:3\n",
       std::nullopt, 4, 3, false},
      {"held to the library's bounds", "options timeout:99 attempts:9\n", std::nullopt, 30, 5, false},
      {"no wait below a second, every server asked once", "options timeout:0 attempts:0\n", std::nullopt, 1,
       1, false},
      {"a number as atoi reads it", "options timeout:2x attempts:+3\r\n", std::nullopt, 2, 3, false},
      {"no number is 0", "options timeout:x\n", std::nullopt, 1, 2, false},
      {"words of another resolver are not the library's", "options retrans:1 retry:1\n", std::nullopt, 5, 2,
       false},
      {"not an options line", "#options timeout:1\n options timeout:1\noptionstimeout:1\noptions\n",
       std::nullopt, 5, 2, false},
      {"a file without a final line feed", "options attempts:4", std::nullopt, 5, 4, false},
      {"the environment over the file", "options timeout:3 attempts:4\n", "timeout:1 rotate", 1, 4, true},
      {"the environment alone", "", "attempts:1", 5, 1, false},
      // atoi reads across the blanks after the colon; the number is then
      // also a word of its own, which means nothing.
      {"blanks after the colon", "options timeout: 3 attempts:\t4\n", std::nullopt, 3, 4, false},
      {"blanks after the colon in the environment", "", "timeout:  2 attempts: 1", 2, 1, false},
      {"a blank, then no number", "options timeout: rotate\n", std::nullopt, 1, 2, true},
      {"the search list's words beside them", "options ndots:3 timeout:2 no-tld-query attempts: 3\n",
       "ndots:0", 2, 3, false},
  };
  for (const auto& c : cases) {
    auto limits = dns::lookup_limits(c.file, c.env);
    EXPECT_EQ(limits.timeout_seconds, c.timeout) << c.name;
    EXPECT_EQ(limits.attempts, c.attempts) << c.name;
    EXPECT_EQ(limits.rotate, c.rotate) << c.name;
  }
}

TEST(LookupLimits, TheWordsOfTheSystemsResolver) {
  struct Case {
    std::string file;
    std::optional<std::string> env;
    bool use_vc;
    bool no_aaaa;
    bool no_reload;
  };
  const Case cases[] = {
      {"options use-vc\n", std::nullopt, true, false, false},
      {"options no-aaaa\n", std::nullopt, false, true, false},
      {"options no-reload\n", std::nullopt, false, false, true},
      {"options timeout:1\n", "use-vc no-aaaa no-reload", true, true, true},
      // Not options lines, or other words.
      {"use-vc\n#options no-aaaa\noptions no_aaaa usevc\n", std::nullopt, false, false, false},
      {"options no-tld-query ndots:2\n", "no-tld-query", false, false, false},
  };
  for (const auto& c : cases) {
    auto limits = dns::lookup_limits(c.file, c.env);
    EXPECT_EQ(limits.use_vc, c.use_vc) << c.file;
    EXPECT_EQ(limits.no_aaaa, c.no_aaaa) << c.file;
    EXPECT_EQ(limits.no_reload, c.no_reload) << c.file;
  }
}

TEST(NameServers, ReadAsTheCLibraryReadsThem) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"none listed is the loopback server", "search example.test\n", {"127.0.0.1"}},
      {"in their order, the first three",
       "nameserver 10.0.0.1\nnameserver ::1\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1", "::1", "10.0.0.3"}},
      {"blanks, and what follows the address",
       "nameserver \t10.0.0.1 # office\nnameserver\t10.0.0.2\tx\n",
       {"10.0.0.1", "10.0.0.2"}},
      {"an IPv4 address as inet_aton reads it",
       "nameserver 127.1\nnameserver 0x7f.0.0.2\n",
       {"127.0.0.1", "127.0.0.2"}},
      {"an address that does not read is skipped, not counted",
       "nameserver 10.0.0.256\nnameserver dns.example\nnameserver 10.0.0.1\r\nnameserver 10.0.0.5\n",
       {"10.0.0.5"}},
      {"not a nameserver line",
       "#nameserver 10.0.0.1\n nameserver 10.0.0.2\nnameserver10.0.0.3\nnameservers 10.0.0.4\n",
       {"127.0.0.1"}},
      {"a zone on an IPv6 address", "nameserver fe80::1%lo\n", {"fe80::1%lo"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& address : dns::name_servers(c.file)) got.push_back(address.to_string());
    EXPECT_EQ(got, c.servers) << c.name;
  }
}

// The name servers of the namespace and its resolv.conf.
class SystemConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* own = std::getenv("VA_RESOLV_CONF");
    if (!own || std::string(own) != "1") GTEST_SKIP() << "needs root, unshare -n -m (resolv-conf-run.sh)";
    if (!test::have_program("python3") || !test::have_program("getent"))
      GTEST_SKIP() << "python3 or getent missing";
    log_ = dir_.path() / "queries.log";
    serve("127.0.0.4", {});
    // Late: each answer comes that long after its question.
    serve("127.0.0.7", {"--delay", "6"});
    serve("127.0.0.8", {"--delay", "3"});
    // Takes UDP questions and never answers them; answers over TCP.
    serve("127.0.0.9", {"--tcp-only"});
    // Never answers an AAAA question.
    serve("127.0.0.10", {"--drop-aaaa"});
    for (const char* silent : {"127.0.0.3", "127.0.0.11"}) {
      silent_fds_.push_back(side_by_side::bind_udp_53(silent));
      ASSERT_GE(silent_fds_.back(), 0) << silent;
    }
    // Started together, waited for together.
    for (const auto& server : servers_)
      ASSERT_TRUE(server->first_line()) << "a test DNS server did not start";
  }
  void TearDown() override {
    for (int fd : silent_fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::unsetenv("RES_OPTIONS");
  }

  // A test name server on port 53 of `address`, answering from the table.
  void serve(const std::string& address, std::vector<std::string> flags) {
    std::vector<std::string> command{test::python(),
                                     side_by_side::source_dir() + "/net/tests/dns/test_dns_server.py",
                                     "--listen", address + ":53"};
    command.insert(command.end(), flags.begin(), flags.end());
    command.insert(command.end(), {log_.string(), "device.test=127.0.0.1", "xn--bcher-kva.test=127.0.0.1"});
    servers_.push_back(std::make_unique<Child>(std::move(command), dir_.path() / ("dns-" + address + ".out"),
                                               Child::Options{.err = "/dev/null"}));
  }

  static void write_resolv_conf(const std::string& text) {
    std::ofstream out("/etc/resolv.conf", std::ios::trunc);
    out << text;
  }

  std::vector<std::string> queried() const {
    std::vector<std::string> names;
    std::istringstream in(test::read_file(log_));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  struct Timed {
    bool found = false;
    Clock::duration took{};
  };

  // A resolver made now from the system's configuration looks `name` up.
  Timed ours(const std::string& name) {
    auto resolver = Resolver::create();
    EXPECT_TRUE(resolver) << resolver.error();
    if (!resolver) return {};
    const auto start = Clock::now();
    auto addresses = rt_.block_on((*resolver)->lookup(name));
    return {addresses && !addresses->empty(), Clock::now() - start};
  }

  // The system's resolver looks `name` up (getent's own start included).
  Timed system(const std::string& name, std::map<std::string, std::string> env = {}) {
    const auto start = Clock::now();
    Child getent({"getent", "ahosts", name}, dir_.path() / "getent.out",
                 Child::Options{.env = std::move(env)});
    const int status = getent.wait();
    return {status == 0, Clock::now() - start};
  }

  // resolv.conf rewritten for a resolver that lives on: it looks at the file
  // again a second after it last did.
  static void rewrite_resolv_conf(const std::string& text) {
    write_resolv_conf(text);
    std::this_thread::sleep_for(1100ms);
  }

  TempDir dir_;
  std::filesystem::path log_;
  std::vector<std::unique_ptr<Child>> servers_;
  std::vector<int> silent_fds_;
  async::Runtime rt_{2};
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Each configuration costs a lookup what it costs the system's resolver.
TEST_F(SystemConfiguration, ALookupCostsWhatTheSystemsResolverTakes) {
  struct Case {
    std::string name;
    std::string resolv_conf;
    std::optional<std::string> res_options;
    bool found;
    Clock::duration at_least;
    Clock::duration within;
  };
  const Case cases[] = {
      {"a refusing server before the answering one", "nameserver 127.0.0.2\nnameserver 127.0.0.4\n",
       std::nullopt, true, 0ms, 500ms},
      {"a silent server first, timeout 1 s and one attempt",
       "nameserver 127.0.0.3\nnameserver 127.0.0.4\noptions timeout:1 attempts:1\n", std::nullopt, true, 1s,
       1500ms},
      {"the same limits from RES_OPTIONS", "nameserver 127.0.0.3\nnameserver 127.0.0.4\n",
       "timeout:1 attempts:1", true, 1s, 1500ms},
      // Two rounds of 1 s each: the waits do not double in the second.
      {"only a silent server, timeout 1 s and two attempts",
       "nameserver 127.0.0.3\noptions timeout:1 attempts:2\n", std::nullopt, false, 2s, 2500ms},
      {"only refusing servers", "nameserver 127.0.0.2\nnameserver 127.0.0.5\nnameserver 127.0.0.6\n",
       std::nullopt, false, 0ms, 500ms},
      {"refusing servers before the answering one",
       "nameserver 127.0.0.2\nnameserver 127.0.0.5\nnameserver 127.0.0.4\n", std::nullopt, true, 0ms, 500ms},
      // An answer that comes after its round is taken in the next.
      {"an answer 6 s late, default options", "nameserver 127.0.0.7\n", std::nullopt, true, 6s, 7500ms},
      {"an answer 3 s late, timeout 2 s and two attempts",
       "nameserver 127.0.0.8\noptions timeout:2 attempts:2\n", std::nullopt, true, 3s, 4500ms},
      // The first server is waited on for the time-out, server i of n for
      // (timeout << i) / n: 5 s, then 3 s.
      {"a silent server, then the answering one, default options",
       "nameserver 127.0.0.3\nnameserver 127.0.0.4\n", std::nullopt, true, 5s, 6500ms},
      {"two silent servers, then the answering one, default options",
       "nameserver 127.0.0.3\nnameserver 127.0.0.11\nnameserver 127.0.0.4\n", std::nullopt, true, 8s, 9500ms},
      {"two silent servers, then the answering one, timeout 2 s",
       "nameserver 127.0.0.3\nnameserver 127.0.0.11\nnameserver 127.0.0.4\noptions timeout:2\n", std::nullopt,
       true, 3s, 4500ms},
      {"use-vc and a server that answers over TCP only", "nameserver 127.0.0.9\noptions use-vc\n",
       std::nullopt, true, 0ms, 500ms},
      {"no-aaaa and a server that never answers AAAA", "nameserver 127.0.0.10\noptions no-aaaa\n",
       std::nullopt, true, 0ms, 500ms},
      {"a blank after the colon of timeout: and attempts:",
       "nameserver 127.0.0.3\nnameserver 127.0.0.4\noptions timeout: 3 attempts: 1\n", std::nullopt, true, 3s,
       4500ms},
  };
  for (const auto& c : cases) {
    write_resolv_conf(c.resolv_conf);
    std::map<std::string, std::string> env;
    if (c.res_options) {
      ::setenv("RES_OPTIONS", c.res_options->c_str(), 1);
      env["RES_OPTIONS"] = *c.res_options;
    }
    // The quickest of up to three runs each: a machine busy with other work
    // delays a run now and then, a wait the configuration causes delays every
    // one.
    Timed mine{false, Clock::duration::max()};
    Timed theirs{false, Clock::duration::max()};
    for (int run = 0; run < 3 && (mine.took >= c.within || theirs.took >= c.within); ++run) {
      if (auto one = ours("device.test"); one.took < mine.took) mine = one;
      if (auto one = system("device.test", env); one.took < theirs.took) theirs = one;
    }
    ::unsetenv("RES_OPTIONS");
    std::printf("%-60s ours %.3f s, getent ahosts %.3f s\n", c.name.c_str(), seconds(mine.took),
                seconds(theirs.took));
    EXPECT_EQ(mine.found, c.found) << c.name;
    EXPECT_EQ(theirs.found, c.found) << c.name;
    EXPECT_GE(mine.took, c.at_least) << c.name;
    EXPECT_LT(mine.took, c.within) << c.name;
    // Side by side: no more than half a second apart.
    EXPECT_LT(seconds(mine.took), seconds(theirs.took) + 0.5) << c.name;
    EXPECT_LT(seconds(theirs.took), seconds(mine.took) + 0.5) << c.name;
  }
}

// resolv.conf rewritten under a running process (as a DHCP or VPN client
// does): the next lookup of the resolver every caller shares asks the new
// server, as the system's resolver does; "no-reload" keeps what was read.
TEST_F(SystemConfiguration, ARewrittenResolvConfReachesTheRunningProcess) {
  rewrite_resolv_conf("nameserver 127.0.0.2\n");
  const auto dead_start = Clock::now();
  auto dead = rt_.block_on(resolve_host_all("device.test"));
  std::printf("before the rewrite: ours %.3f s\n", seconds(Clock::now() - dead_start));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().display(), "DNS resolution error: Could not contact DNS servers");

  rewrite_resolv_conf("nameserver 127.0.0.4\n");
  const auto start = Clock::now();
  auto found = rt_.block_on(resolve_host_all("device.test"));
  const auto took = Clock::now() - start;
  const auto theirs = system("device.test");
  std::printf("after the rewrite: ours %.3f s, getent ahosts %.3f s\n", seconds(took), seconds(theirs.took));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->front().to_string(), "127.0.0.1");
  EXPECT_TRUE(theirs.found);
  EXPECT_LT(seconds(took), seconds(theirs.took) + 0.5);

  write_resolv_conf("nameserver 127.0.0.2\noptions no-reload\n");
  auto keeping = Resolver::create();
  ASSERT_TRUE(keeping) << keeping.error();
  rewrite_resolv_conf("nameserver 127.0.0.4\n");
  EXPECT_FALSE(rt_.block_on((*keeping)->lookup("device.test")));
}

// Under "rotate" a lookup's questions (A and AAAA) all go to the server it
// starts at, the next lookup starting at the next server: with one silent
// server of two, every other lookup waits on it, the others none. The
// system's resolver starts each process at a random server, so getent is run
// until it has done both.
TEST_F(SystemConfiguration, RotateSendsALookupsQuestionsToOneServer) {
  write_resolv_conf("nameserver 127.0.0.3\nnameserver 127.0.0.4\noptions rotate timeout:1 attempts:1\n");
  auto resolver = Resolver::create();
  ASSERT_TRUE(resolver) << resolver.error();
  std::vector<double> mine;
  for (int i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    auto addresses = rt_.block_on((*resolver)->lookup("device.test"));
    mine.push_back(seconds(Clock::now() - start));
    EXPECT_TRUE(addresses && !addresses->empty()) << i;
  }
  std::vector<double> theirs;
  auto seen_both = [&] {
    return std::ranges::any_of(theirs, [](double t) { return t < 0.5; }) &&
           std::ranges::any_of(theirs, [](double t) { return t >= 1.0; });
  };
  for (int run = 0; run < 12 && !seen_both(); ++run) {
    auto one = system("device.test");
    EXPECT_TRUE(one.found);
    theirs.push_back(seconds(one.took));
  }
  std::printf("rotate, one silent server of two: ours");
  for (double t : mine) std::printf(" %.3f", t);
  std::printf(" s; getent ahosts");
  for (double t : theirs) std::printf(" %.3f", t);
  std::printf(" s\n");
  EXPECT_TRUE(seen_both());
  // Waits and no waits alternate: a wait is the silent server's second.
  for (std::size_t i = 0; i + 1 < mine.size(); ++i) {
    const double waited = std::max(mine[i], mine[i + 1]);
    const double quick = std::min(mine[i], mine[i + 1]);
    EXPECT_LT(quick, 0.5) << i;
    EXPECT_GE(waited, 1.0) << i;
    EXPECT_LT(waited, 1.5) << i;
  }
}

// An internationalised name through the shared resolver (as a script's
// tcp.connect and the other callers take it): asked in its ASCII form and
// reached.
TEST_F(SystemConfiguration, AnInternationalisedNameIsAskedInItsAsciiFormAndReached) {
  rewrite_resolv_conf("nameserver 127.0.0.2\nnameserver 127.0.0.4\n");
  test::SilentListener listener;
  auto connected = rt_.block_on([&]() -> asio::awaitable<bool> {
    auto addresses = co_await resolve_host_all(
        "b\xC3\xBC"
        "cher.test");
    if (!addresses) co_return false;
    auto socket = co_await tcp::connect(addresses->front(), listener.port);
    co_return socket.has_value();
  }());
  EXPECT_TRUE(connected);
  const auto names = queried();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(name, "xn--bcher-kva.test");
  // The system's resolver asks the same.
  EXPECT_TRUE(system("b\xC3\xBC"
                     "cher.test")
                  .found);
}

// An HTTP transfer by name through the client's own resolver (the system's
// configuration with its search list), to an internationalised name behind a
// refusing server: no wait, the ASCII form asked and named in the request.
TEST_F(SystemConfiguration, AnHttpTransferBehindARefusingServer) {
  write_resolv_conf("nameserver 127.0.0.2\nnameserver 127.0.0.4\n");
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  ::listen(listener, 1);
  std::string request;
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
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
  const std::string authority =
      "b\xC3\xBC"
      "cher.test:" +
      std::to_string(ntohs(addr.sin_port));
  auto client = http::HttpClient::create({});
  ASSERT_TRUE(client);
  auto prepared = client->prepare(http::Method::Get, "http://" + authority + "/", {}, std::nullopt);
  ASSERT_TRUE(prepared);
  const auto start = Clock::now();
  auto response = rt_.block_on(client->send(std::move(*prepared)));
  const auto took = Clock::now() - start;
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  std::printf("an HTTP transfer behind a refusing server: %.3f s\n", seconds(took));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  // Far below the 5 s that waiting out the refusing server would take.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(request.starts_with(
      "GET / HTTP/1.1\r\nHost: xn--bcher-kva.test:" + std::to_string(ntohs(addr.sin_port)) + "\r\n"))
      << request;
  for (const auto& name : queried()) EXPECT_EQ(name, "xn--bcher-kva.test");
}

}  // namespace
}  // namespace va::net
