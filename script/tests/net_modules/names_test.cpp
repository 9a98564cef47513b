// Scripts' connections by name side by side with the system's resolver
// (`getent ahosts`) on the same resolv.conf and hosts file: what tcp.connect
// reaches and which names the name server is asked, and tcp.connect_tls
// asking each name once. Scripts run through luajob, whose resolver is built
// from the namespace's configuration (resolv-conf-run.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/tests/dns/side_by_side.hpp"
#include "script/tests/net_modules/rig.hpp"

namespace va::script::net_test {
namespace {

using net::side_by_side::describe;
using net::side_by_side::Found;
using Clock = std::chrono::steady_clock;

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.start({"h1.b.test=127.0.0.1", "tls.b.test=127.0.0.1"})) GTEST_SKIP() << rig_.skip_reason();
  }
  // The script's outcome, the names asked while it ran, and how long it took.
  struct Run {
    std::string outcome;
    std::vector<std::string> asked;
    std::size_t questions = 0;
    Clock::duration took{};
  };
  // `localdomain`, when given, is set for the run.
  Run run(const std::string& script, const std::optional<std::string>& localdomain = std::nullopt) {
    rig_.forget();
    if (localdomain) ::setenv("LOCALDOMAIN", localdomain->c_str(), 1);
    const auto start = Clock::now();
    Run r;
    r.outcome = outcome(luajob(rig_.dir(), script, "--set lua.timeout=20"));
    r.took = Clock::now() - start;
    ::unsetenv("LOCALDOMAIN");
    r.asked = rig_.asked();
    r.questions = rig_.questions();
    return r;
  }
  net::side_by_side::Rig rig_;
};

// What tcp.connect reaches by each host text, beside what getent finds and
// asks for the same text.
TEST_F(Names, TcpConnectFindsAndAsksAsTheSystemDoes) {
  test::SilentListener listener;
  const std::string search = "nameserver 127.0.0.4\nsearch b.test\n";
  const std::string connected = "\"userdata\"";
  const std::string not_found = "error: DNS resolution error: Domain name not found";
  const std::string misformatted = "error: DNS resolution error: Misformatted domain name";
  struct Case {
    std::string note;
    std::string resolv_conf;
    std::optional<std::string> localdomain;
    std::string host;
    std::string outcome;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"search", search, std::nullopt, "h1", connected, {"h1.b.test"}},
      {"domain", "nameserver 127.0.0.4\ndomain b.test\n", std::nullopt, "h1", connected, {"h1.b.test"}},
      {"LOCALDOMAIN", "nameserver 127.0.0.4\n", "b.test", "h1", connected, {"h1.b.test"}},
      {"127.1", search, std::nullopt, "127.1", connected, {}},
      {"hexadecimal", search, std::nullopt, "0x7f.0.0.1", connected, {}},
      {"one number", search, std::nullopt, "2130706433", connected, {}},
      {"the hosts file", search, std::nullopt, "localhost", connected, {}},
      {"an address with a final dot", search, std::nullopt, "127.0.0.1.", not_found, {"127.0.0.1"}},
      {"localhost with a final dot", search, std::nullopt, "localhost.", not_found, {"localhost"}},
      {"two final dots", search, std::nullopt, "x.net..", misformatted, {}},
      {"brackets", search, std::nullopt, "[::1]", misformatted, {}},
  };
  for (const auto& c : cases) {
    rig_.write_resolv_conf(c.resolv_conf);
    std::map<std::string, std::string> env;
    if (c.localdomain) env["LOCALDOMAIN"] = *c.localdomain;
    const auto mine =
        run("local c = tcp.connect('" + c.host + "', " + std::to_string(listener.port) + ") return type(c)",
            c.localdomain);
    const Found theirs = rig_.system(c.host, env);
    std::printf("%-30s '%s': tcp.connect %s, asked %zu names; getent %s\n", c.note.c_str(), c.host.c_str(),
                mine.outcome.c_str(), mine.asked.size(), describe(theirs).c_str());
    EXPECT_EQ(mine.outcome, c.outcome) << c.note;
    EXPECT_EQ(mine.asked, c.asked) << c.note;
    EXPECT_EQ(theirs.asked, c.asked) << c.note << " (getent)";
    // getent finds an address exactly where tcp.connect reaches one.
    EXPECT_EQ(!theirs.addresses.empty(), c.outcome == connected) << c.note << ": " << describe(theirs);
  }
  // ws.send_recv reads its host the same way: a literal, no question.
  rig_.write_resolv_conf(search);
  const auto ws = run("return ws.send_recv('ws://127.1:1/', 'x')");
  EXPECT_EQ(ws.outcome, "error: IO error: Connection refused");
  EXPECT_TRUE(ws.asked.empty());
}

// One look-up for tcp.connect_tls: its connection tries the addresses of the
// look-up that names the server, so the name server hears each question once
// (and a server that does not answer is waited on once).
TEST_F(Names, TcpConnectTlsAsksEachNameOnce) {
  const uint16_t closed = test::free_port();  // nothing listens: the connection is refused
  rig_.write_resolv_conf("nameserver 127.0.0.4\nsearch b.test\n");
  for (const std::string host : {"tls.b.test", "h1"}) {
    const auto mine = run("return tcp.connect_tls('" + host + "', " + std::to_string(closed) + ")");
    const Found theirs = rig_.system(host);
    const std::size_t system_questions = rig_.questions();
    std::printf("'%s': tcp.connect_tls %s, %zu questions; getent %zu questions\n", host.c_str(),
                mine.outcome.c_str(), mine.questions, system_questions);
    // Found, then connected to.
    EXPECT_EQ(mine.outcome, "error: Connection refused") << host;
    EXPECT_EQ(mine.questions, system_questions) << host;
    EXPECT_EQ(mine.asked, theirs.asked) << host;
  }
}

}  // namespace
}  // namespace va::script::net_test
