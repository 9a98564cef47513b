// Calls that need the private network namespace: `dns.ping` against DNS
// peers on 127.0.0.1 port 53, and TCP connections to an address whose
// connection attempts the firewall drops.
#include <gtest/gtest.h>

#include <string>

#include "net/tests/support/netns.hpp"
#include "script/tests/net_modules/rig.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script::net_test {
namespace {

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    VA_REQUIRE_NETNS();
    if (!test::have_program(python())) GTEST_SKIP() << "python3 missing";
  }
  RunningPeer dns(const std::string& mode) {
    auto p = start_peer(dir_, {"dns", mode}, "dns-" + mode + ".log");
    EXPECT_EQ(p.port, 53) << p.output();
    return p;
  }
  std::string run(const std::string& script) { return outcome(luajob(dir_, script, "--set lua.timeout=20")); }
  TempDir dir_;
};

TEST_F(Netns, DnsPingTimesAnyAnswer) {
  // Whatever the answer says, an answer is a time in whole milliseconds.
  for (std::string mode : {"answer", "refuse", "nxdomain", "noise"}) {
    auto server = dns(mode);
    auto got =
        run("local ms = dns.ping('127.0.0.1', 'example.test') "
            "return ms >= 0 and ms < 5000 and ms == math.floor(ms)");
    EXPECT_EQ(got, "true") << mode;
    EXPECT_NE(server.output().find("query example.test. 1 1 rd=1\n"), std::string::npos) << server.output();
  }
}

TEST_F(Netns, DnsPingNames) {
  auto server = dns("answer");
  struct Case {
    std::string name;
    std::string question;
  };
  const Case cases[] = {
      {"a.test", "a.test."},
      {"a.test.", "a.test."},
      {"B\\195\\188cher.test", "xn--bcher-kva.test."},
      {"_srv._tcp.test", "_srv._tcp.test."},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("return type(dns.ping('127.0.0.1', '" + c.name + "'))"), "\"number\"") << c.name;
    auto log = server.output();
    auto last = log.rfind("query ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.substr(last, log.find('\n', last) - last), "query " + c.question + " 1 1 rd=1") << c.name;
  }
  // Names that are no domain names fail before anything is sent.
  const auto queries = server.output();
  EXPECT_EQ(run("return dns.ping('127.0.0.1', string.rep('a', 64) .. '.test')"),
            "error: Label bytes exceed 63: 64");
  EXPECT_EQ(run("return dns.ping('127.0.0.1', 'a..test')"), "error: Malformed label: empty label");
  EXPECT_EQ(server.output(), queries);
  EXPECT_EQ(run("return dns.ping('127.0.0.1')").find("error: bad argument #2 to 'dns.ping'"), 0u);
  EXPECT_EQ(run("return dns.ping({}, 'x')").find("error: bad argument #1 to 'dns.ping'"), 0u);
}

TEST_F(Netns, DnsPingFailures) {
  auto server = dns("silent");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("return dns.ping('127.0.0.1', 'example.test')"), "error: request timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s) << "one 5 s wait, not a second attempt";
  // A server name nobody can resolve here: the resolver's error, no query.
  auto got = run("return dns.ping('dns.nowhere.test', 'example.test')");
  EXPECT_TRUE(got.starts_with("error: DNS")) << got;
}

// The WebSocket schemes' own ports: 80 for ws; for wss, 443 is connected to
// before the scheme is refused.
TEST_F(Netns, WebSocketDefaultPorts) {
  EXPECT_EQ(run("return ws.send_recv('wss://127.0.0.1/echo', 'x')"), "error: IO error: Connection refused");
  auto plain = start_peer(dir_, {"ws", "--port", "80"}, "ws80.log");
  auto tls = start_peer(dir_, {"ws", "--port", "443"}, "ws443.log");
  ASSERT_EQ(plain.port, 80) << plain.output();
  ASSERT_EQ(tls.port, 443) << tls.output();
  EXPECT_EQ(run("return ws.send_recv('ws://127.0.0.1/echo', 'x')"), "\"x\"");
  EXPECT_EQ(run("return ws.send_recv('wss://127.0.0.1/echo', 'x')"),
            "error: URL error: TLS support not compiled in");
  // The connection was opened and closed again without a request.
  EXPECT_EQ(tls.output().find("request "), std::string::npos) << tls.output();
}

class Dropped : public Netns {
 protected:
  void SetUp() override {
    Netns::SetUp();
    if (IsSkipped()) return;
    // Connection attempts to 127.0.0.9 port 9 go unanswered.
    if (!test::have_program("nft") ||
        std::system(
            "nft 'add table inet va_lua; add chain inet va_lua input { type filter hook input priority 0; "
            "policy accept; }; add rule inet va_lua input ip daddr 127.0.0.9 tcp dport 9 drop' "
            ">/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "nft unavailable";
    }
  }
};

TEST_F(Dropped, ConnectDeadlines) {
  // Each limit is checked against the longer wait it must not be: a limit
  // never ends early, so a busy machine can only make a run slower.
  struct Case {
    std::string call;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds under;
  };
  const Case cases[] = {
      {"tcp.connect('127.0.0.9', 9, 1)", 1000ms, 5000ms},  // not the default
      {"tcp.connect('127.0.0.9', '9')", 5000ms, 10000ms},  // the default of 5 seconds, once
      {"tcp.connect('127.0.0.9', 9, 0)", 0ms, 5000ms},     // at once, not the default
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("return " + c.call), "error: Timeout connecting to 127.0.0.9:9") << c.call;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.call;
    EXPECT_LT(took, c.under) << c.call;
  }
}

TEST_F(Dropped, AbandonedConnectClosesItsSocket) {
  auto [job, rx] = script::testing::make_job({"return tcp.connect('127.0.0.9', 9, 60)"});
  job.timeout = 1s;
  const int before = open_sockets();
  auto run = script::testing::run_job(std::move(job), std::move(rx));
  EXPECT_EQ(run.error(), kTimeoutText);
  EXPECT_EQ(sockets_settled_at(before), before);
}

}  // namespace
}  // namespace va::script::net_test
