// The snmp table against a private snmpd (results compared with the
// reference command-line tools) and against a scripted agent that shows what
// was sent and answers as a faulty agent would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script/tests/device_modules/luajob_rig.hpp"
#include "snmp/tests/client/fake_agent.hpp"
#include "snmp/tests/support/snmpd.hpp"

namespace va::script::testing {
namespace {

using snmp::testing::Snmpd;

// A blocking UDP agent on 127.0.0.1 that keeps every request and sends what
// its handler gives (nothing: no answer).
class ScriptedAgent {
 public:
  using Handler = std::function<std::optional<snmp::testing::B>(const snmp::testing::Request&)>;

  // Binds a UDP socket to loopback port 0, so the kernel picks a free port that getsockname then
  // reads back into port_. The serving thread starts last, once fd_ and port_ are set, because
  // serve reads fd_ from that thread.
  explicit ScriptedAgent(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A 100 ms receive timeout makes recvfrom return now and then even when nothing arrives, so
    // serve can notice stop_; without it the destructor's join could wait forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ first and joins before closing, so serve never reads a closed descriptor; the join
  // can wait up to one 100 ms receive timeout.
  ~ScriptedAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because serve appends from its own thread while a test
  // reads.
  std::vector<snmp::testing::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Each datagram is decoded and recorded before the handler runs, so tests also see requests that
  // got no answer. A handler returning nullopt sends nothing, and the client then waits out its
  // time-out.
  void serve() {
    uint8_t buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A receive timeout (-1) or an empty datagram records nothing and goes back to check stop_.
      if (n <= 0) continue;
      auto request = snmp::testing::decode_request(snmp::Bytes(buf, static_cast<std::size_t>(n)));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // The reply goes to the address the request came from, using the length recvfrom filled in.
      if (auto reply = handler_(request)) {
        ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<snmp::testing::Request> requests_;
  std::thread thread_;
};

// Options for the scripted agent with no community, so the settings' default one is sent. The
// extra text is spliced in before the closing brace, so it must begin with a comma, e.g. ",
// snmpVersion = 2".
std::string agent_options(uint16_t port, const std::string& extra = "") {
  return "{address = '127.0.0.1', snmpPort = " + std::to_string(port) + ", snmpTimeout = 1" + extra + "}";
}

// Each test gets a fresh snmpd holding one extra integer entry. A skip in SetUp returns before
// snmpd_ is set, and the test body is not run.
class SnmpModule : public ::testing::Test {
 protected:
  void SetUp() override {
    VA_REQUIRE_NAMESPACES();
    if (!snmp::testing::snmpd_available()) GTEST_SKIP() << "needs snmpd and the reference tools";
    snmpd_.emplace(snmp::testing::TableData{{"1.3.6.1.4.1.99999.1.1", {"integer", "5"}}});
    ASSERT_TRUE(snmpd_->ready());
  }

  // Like agent_options, extra must start with a comma. In a Lua table constructor a repeated key
  // keeps its later value, so extra can override snmpTimeout.
  std::string options(const std::string& extra = "") const {
    return "{address = '127.0.0.1', snmpPort = " + std::to_string(snmpd_->port()) +
           ", snmpCommunity = 'public', snmpTimeout = 1, snmpRetryCount = 2" + extra + "}";
  }

  // The OIDs that the reference walk meets, in its order, without the
  // leading dot.
  std::vector<std::string> reference_walk(const std::string& flags, const std::string& root) const {
    // Keeps only lines such as ".1.3.6.1.2.1.1.5.0 = STRING: ..." and takes the text between the
    // leading dot and " = ", here "1.3.6.1.2.1.1.5.0". Any other line the tool prints is skipped.
    std::istringstream lines(
        snmp::testing::run_capture(snmpd_->reference("snmpwalk", flags, "127.0.0.1") + " " + root));
    std::vector<std::string> oids;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(".") && line.find(" = ") != std::string::npos) {
        oids.push_back(line.substr(1, line.find(" = ") - 1));
      }
    }
    return oids;
  }

  std::optional<Snmpd> snmpd_;
};

// Checks the reference tool first, so a later mismatch points at the module rather than at the
// agent.
TEST_F(SnmpModule, GetMatchesTheReferenceTool) {
  const std::string reference = snmp::testing::run_capture(
      snmpd_->reference("snmpget", "-v2c -c public -Oqv", "127.0.0.1") + " 1.3.6.1.2.1.1.5.0");
  ASSERT_EQ(reference, "\"fixture-host\"\n");
  struct Case {
    std::string call;
    std::string value;  // JSON of the value, or "<error: ...>"
  };
  // Every call runs as "return <call>" with kPack in front, so get_safe's two results can be
  // wrapped by pack and nil shows as "nil".
  const Case cases[] = {
      {"snmp.getex(" + options() + ", '1.3.6.1.2.1.1.5.0')", "\"fixture-host\""},
      {"snmp.getex(" + options(", snmpVersion = '2'") + ", '.1.3.6.1.2.1.1.5.0')", "\"fixture-host\""},
      {"snmp.getex(" + options(", snmpVersion = 7") + ", '1.3.6.1.2.1.1.7.0')", "72"},
      {"snmp.getex(" + options() + ", '1')", "<error: invalid OID>"},
      {"snmp.getex(" + options() + ", 'abc.def')", "<error: invalid OID>"},
      // An OID the agent does not have, in version 1 and in version 2c.
      {"snmp.getex(" + options() + ", '1.3.6.1.2.1.1.99.0')", "<error: no value for OID>"},
      {"snmp.getex(" + options(", snmpVersion = 2") + ", '1.3.6.1.2.1.1.99.0')", "<error: no value for OID>"},
      {"pack(snmp.get_safe(" + options() + ", '1.3.6.1.2.1.1.6.0'))", "[\"test bench\",\"nil\"]"},
      {"pack(snmp.get_safe(" + options() + ", '1'))", "[\"nil\",\"invalid OID\"]"},
      // Word keys never fail; unknown words leave the field unset.
      {"snmp.getex(" + options(", snmpSecurityLevel = 'authpriv', snmpAuthProtocol = 5") +
           ", '1.3.6.1.2.1.1.5.0')",
       "\"fixture-host\""},
      {"select('#', snmp.reset_userdb(1, 2))", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_json(luajob(kPack + "return " + c.call)), c.value) << c.call;
  }
}

// The three OIDs are a subtree prefix, a word that is no OID, and an instance the agent holds.
TEST_F(SnmpModule, ListReadsAskForSuccessorsOrTheOidsThemselves) {
  // One GETBULK answers each OID with the one after it; one GET per OID
  // answers with the OID itself, here an instance the agent lacks.
  const std::string oids = "{'1.3.6.1.2.1.1.1', 'letters', '1.3.6.1.2.1.1.5.0'}";
  // The keys are sorted in Lua because pairs gives no fixed order.
  auto bulk = luajob("local t = snmp.get_bulk(" + options(", snmpVersion = 2") + ", " + oids +
                     ") local keys = {} for k in pairs(t) do keys[#keys + 1] = k end table.sort(keys) "
                     "return {keys, t['1.3.6.1.2.1.1.6.0']}");
  // 'letters' adds no key; the prefix's successor is 1.3.6.1.2.1.1.1.0, and 1.3.6.1.2.1.1.5.0 is
  // answered with its successor 1.3.6.1.2.1.1.6.0.
  EXPECT_EQ(value_json(bulk), "[[\"1.3.6.1.2.1.1.1.0\",\"1.3.6.1.2.1.1.6.0\"],\"test bench\"]");
  // get_bulk_v1 gives the same single entry in both versions: only the OID the agent holds itself.
  for (const char* version : {"1", "2"}) {
    auto v1 = luajob("return snmp.get_bulk_v1(" + options(std::string(", snmpVersion = ") + version) + ", " +
                     oids + ")");
    EXPECT_EQ(value_json(v1), "{\"1.3.6.1.2.1.1.5.0\":\"fixture-host\"}") << version;
  }
  // A list made only of an invalid OID gives an empty table, not an error.
  EXPECT_EQ(value_json(luajob("return snmp.get_bulk_v1(" + options() + ", {'x'})")), "{}");
  EXPECT_EQ(luajob("return snmp.get_bulk(" + options(", snmpVersion = 3") + ", " + oids + ")").error,
            "This operation is not supported for protocol v3");
}

// Runs for versions 1 and 2c, comparing the module's walk with the OIDs that snmpwalk meets.
TEST_F(SnmpModule, WalksMatchTheReferenceTool) {
  for (const char* version : {"1", "2"}) {
    // "1" maps to -v1 and "2" to -v2c; -On prints numeric OIDs so they compare with the module's
    // keys.
    const std::string flags = std::string("-v") + (version[0] == '1' ? "1" : "2c") + " -c public -On";
    const auto expected = reference_walk(flags, "1.3.6.1.2.1.1");
    // More than five OIDs are needed because the Lua side reads t[5][2].
    ASSERT_GT(expected.size(), 5u);
    std::string list;
    // Builds the JSON list body, e.g. OIDs a and b give "a","b" with each OID quoted.
    for (const auto& oid : expected) list += (list.empty() ? "" : ",") + std::string("\"") + oid + "\"";

    // With true, walkex gives an ordered list of {oid, value} pairs; with nil, a table keyed by
    // OID, whose entries are counted with pairs.
    auto ordered =
        luajob("local t = snmp.walkex(" + options(std::string(", snmpVersion = ") + version) +
               ", '1.3.6.1.2.1.1', true) local oids = {} for i, p in ipairs(t) do oids[i] = p[1] end "
               "return {oids, t[5][2]}");
    EXPECT_EQ(value_json(ordered), "[[" + list + "],\"fixture-host\"]") << version;

    auto keyed = luajob("local t = snmp.walkex(" + options(std::string(", snmpVersion = ") + version) +
                        ", '1.3.6.1.2.1.1', nil) local n = 0 for k in pairs(t) do n = n + 1 end "
                        "return {n, t['1.3.6.1.2.1.1.5.0']}");
    EXPECT_EQ(value_json(keyed), "[" + std::to_string(expected.size()) + ",\"fixture-host\"]") << version;
  }
  // Roots with nothing below them give empty tables.
  EXPECT_EQ(value_json(luajob(kPack + "return pack(snmp.walk_safe(" + options() + ", '1.3.6.1.2.1.1.5.0'))")),
            "[{},\"nil\"]");
  // A version 2c walk of a root with nothing below it also gives an empty table.
  EXPECT_EQ(value_json(luajob("return snmp.walkex(" + options(", snmpVersion = 2") + ", '1.3.6.1.9.9.9')")),
            "{}");
  EXPECT_EQ(value_json(luajob(kPack + "return pack(snmp.walk_safe(" + options() + ", 'x'))")),
            "[\"nil\",\"invalid OID\"]");
}

// Version 3 users of the agent: the user (whose reference tool flags follow
// from it) and the same credentials as Lua options.
struct V3User {
  // Name and protocols of the agent account; the reference tool flags come from it through
  // v3_tool_flags.
  snmp::testing::V3Account account;
  // The same credentials as Lua option text, appended after snmpAuthUser by v3_options.
  const char* options;
};
// Covers AuthPriv with two protocol pairs, AuthNoPriv and NoAuthNoPriv. The Lua options spell SHA
// as 'SHA1' where the account says "SHA".
const V3User kV3Users[] = {
    {{"md5des", "MD5", "DES"},
     "snmpSecurityLevel = 'AuthPriv', snmpAuthProtocol = 'MD5', snmpAuthPassword = 'md5des-auth-pass', "
     "snmpPrivProtocol = 'DES', snmpPrivPassword = 'md5des-priv-pass'"},
    {{"shaaes", "SHA", "AES"},
     "snmpSecurityLevel = 'AuthPriv', snmpAuthProtocol = 'SHA1', snmpAuthPassword = 'shaaes-auth-pass', "
     "snmpPrivProtocol = 'AES', snmpPrivPassword = 'shaaes-priv-pass'"},
    {{"authonly", "SHA"}, "snmpSecurityLevel = 'AuthNoPriv', snmpAuthPassword = 'authonly-auth-pass'"},
    {{"noauth"}, "snmpSecurityLevel = 'NoAuthNoPriv'"},
};

// SetUp repeats the base checks rather than calling the base, because the base would start snmpd
// without the v3 user configuration.
class SnmpModuleV3 : public SnmpModule {
 protected:
  void SetUp() override {
    VA_REQUIRE_NAMESPACES();
    if (!snmp::testing::snmpd_available()) GTEST_SKIP() << "needs snmpd and the reference tools";
    std::vector<snmp::testing::V3Account> accounts;
    for (const auto& u : kV3Users) accounts.push_back(u.account);
    snmpd_.emplace(snmp::testing::TableData{{"1.3.6.1.4.1.99999.1.1", {"integer", "5"}}},
                   snmp::testing::v3_users_config(accounts));
    ASSERT_TRUE(snmpd_->ready());
  }

  // Version 3 options for one user; u.options is joined after a comma and a space.
  std::string v3_options(const V3User& u) const {
    return options(std::string(", snmpVersion = 3, snmpAuthUser = '") + u.account.name + "', " + u.options);
  }
};

// For each user, both a GET and an ordered walk must agree with the reference tools run with the
// same credentials.
TEST_F(SnmpModuleV3, UsersGetAndWalkAsTheReferenceToolDoes) {
  for (const auto& u : kV3Users) {
    const std::string flags =
        std::string("-v3 -u ") + u.account.name + " " + snmp::testing::v3_tool_flags(u.account);
    const std::string reference = snmp::testing::run_capture(
        snmpd_->reference("snmpget", flags + " -Oqv", "127.0.0.1") + " 1.3.6.1.2.1.1.5.0");
    ASSERT_EQ(reference, "\"fixture-host\"\n") << u.account.name;
    EXPECT_EQ(value_json(luajob("return snmp.getex(" + v3_options(u) + ", '1.3.6.1.2.1.1.5.0')")),
              "\"fixture-host\"")
        << u.account.name;

    const auto expected = reference_walk(flags + " -On", "1.3.6.1.2.1.1");
    ASSERT_GT(expected.size(), 5u);
    std::string list;
    for (const auto& oid : expected) list += (list.empty() ? "" : ",") + std::string("\"") + oid + "\"";
    auto walk = luajob("local t = snmp.walkex(" + v3_options(u) +
                       ", '1.3.6.1.2.1.1', true) local oids = {} for i, p in ipairs(t) do oids[i] = p[1] end "
                       "return oids");
    EXPECT_EQ(value_json(walk), "[" + list + "]") << u.account.name;
  }
  // GETs one by one go out as version 3 too.
  EXPECT_EQ(value_json(luajob("return snmp.get_bulk_v1(" + v3_options(kV3Users[1]) +
                              ", {'1.3.6.1.2.1.1.5.0', '1.3.6.1.2.1.1.6.0'})")),
            "{\"1.3.6.1.2.1.1.5.0\":\"fixture-host\",\"1.3.6.1.2.1.1.6.0\":\"test bench\"}");
}

// The failure comes back as get_safe's list of results; the test only asserts that its JSON
// contains the counter name.
TEST_F(SnmpModuleV3, AnAgentReportNamesItsCounter) {
  // An unknown user: the agent's report names its counter.
  auto r = luajob(kPack + "return pack(snmp.get_safe(" +
                  options(", snmpVersion = 3, snmpAuthUser = 'nobody', snmpAuthPassword = 'nobody-pass'") +
                  ", '1.3.6.1.2.1.1.5.0'))");
  ASSERT_TRUE(r.value && r.value->as_array()) << r.raw;
  EXPECT_NE(r.value->to_json().find("usmStatsUnknownUserNames"), std::string::npos) << r.raw;
}

// The agent never answers, so an empty request list shows that the check runs before anything is
// sent.
TEST(SnmpModuleOptions, AuthPrivWithoutAPrivacyPassPhraseIsNotSent) {
  VA_REQUIRE_NAMESPACES();
  ScriptedAgent agent([](const snmp::testing::Request&) { return std::nullopt; });
  auto r = luajob(kPack + "return pack(snmp.get_safe(" +
                  agent_options(agent.port(),
                                ", snmpVersion = 3, snmpAuthUser = 'u', snmpSecurityLevel = 'AuthPriv', "
                                "snmpAuthPassword = 'auth-pass-1'") +
                  ", '1.3.6.1.2.1.1.5.0'))");
  EXPECT_EQ(value_json(r),
            "[\"nil\",\"SNMP security error: AuthPriv needs an authentication and a privacy pass phrase\"]");
  EXPECT_TRUE(agent.requests().empty());
}

// Each case breaks one option; the agent must receive nothing from any of them.
TEST(SnmpModuleOptions, ConversionFailuresStopBeforeAnythingIsSent) {
  VA_REQUIRE_NAMESPACES();
  ScriptedAgent agent([](const snmp::testing::Request&) { return std::nullopt; });
  const std::string port = std::to_string(agent.port());
  struct Case {
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {"{snmpPort = " + port + "}", "(field 'address': expected string or number, got nil)"},
      {"{address = {}, snmpPort = " + port + "}", "(field 'address': expected string or number, got table)"},
      {"{address = '127.0.0.1', snmpPort = " + port + ", snmpTimeout = 70000}",
       "(field 'snmpTimeout': out of range (0 to 65535))"},
      {"{address = '127.0.0.1', snmpPort = " + port + ", snmpTimeout = -1}",
       "(field 'snmpTimeout': out of range (0 to 65535))"},
      {"{address = '127.0.0.1', snmpPort = 70000}", "(field 'snmpPort': out of range (0 to 65535))"},
      {"{address = '127.0.0.1', snmpPort = " + port + ", snmpRetryCount = 'x'}",
       "(field 'snmpRetryCount': expected number, got string)"},
      // The first failing key is reported; later ones are not read.
      {"{address = '127.0.0.1', snmpPort = " + port + ", snmpTimeout = 'x', snmpAuthUser = {}}",
       "(field 'snmpTimeout': expected number, got string)"},
  };
  // get_safe reports option errors as a second result rather than raising them, so the script
  // returns both.
  for (const auto& c : cases) {
    auto r =
        luajob("local v, e = snmp.get_safe(" + c.options + ", '1.3.6.1.2.1.1.5.0') return {v == nil, e}");
    EXPECT_EQ(value_json(r), "[true,\"bad argument #1 to 'snmp.get_safe' " + c.error + "\"]") << c.options;
  }
  EXPECT_EQ(luajob("return snmp.get_safe('x', '1.3')").error,
            "bad argument #1 to 'snmp.get_safe' (expected table, got string)");
  EXPECT_EQ(luajob("return snmp.walk_safe({address = '127.0.0.1'})").error,
            "bad argument #2 to 'snmp.walk_safe' (expected string or number, got no value)");
  EXPECT_TRUE(agent.requests().empty());
}

// Six calls against a silent agent; their requests are checked in order below.
TEST(SnmpModuleOptions, WhatIsSent) {
  VA_REQUIRE_NAMESPACES();
  ScriptedAgent agent([](const snmp::testing::Request&) { return std::nullopt; });
  // Without a community the settings' default one is sent; a number is sent
  // as its text; no attempts send nothing.
  auto r = luajob(kPack + "return pack(snmp.get_safe(" + agent_options(agent.port(), ", snmpRetryCount = 1") +
                  ", '1.3.6.1.2.1.1.5.0'))");
  EXPECT_EQ(value_json(r), "[\"nil\",\"SNMP timeout\"]");
  luajob("return snmp.get_safe(" +
         agent_options(agent.port(), ", snmpRetryCount = 1, snmpCommunity = 123, snmpVersion = 2") +
         ", '1.3.6.1.2.1.1.5.0')");
  // A long time-out (the later key wins) that a single attempt would wait out
  // in full, so no slowness of the machine passes for it.
  r = luajob(kPack + "return pack(snmp.get_safe(" +
             agent_options(agent.port(), ", snmpRetryCount = 0, snmpTimeout = 10") +
             ", '1.3.6.1.2.1.1.5.0'))");
  EXPECT_EQ(value_json(r), "[\"nil\",\"SNMP timeout\"]");
  // With snmpRetryCount = 0 no attempt is made, so the call returns without waiting out the
  // ten-unit time-out.
  EXPECT_LT(r.took, std::chrono::seconds(10));
  // Version 2c walks ask for snmpMaxBulkItems repetitions, else 10.
  luajob("return snmp.walk_safe(" + agent_options(agent.port(), ", snmpRetryCount = 1, snmpVersion = 2") +
         ", '1.3.6')");
  luajob("return snmp.walk_safe(" +
         agent_options(agent.port(), ", snmpRetryCount = 1, snmpVersion = 2, snmpMaxBulkItems = 25") +
         ", '1.3.6')");
  // A list read by GETBULK: every OID a non-repeater, one repetition.
  luajob("return snmp.get_bulk(" + agent_options(agent.port(), ", snmpRetryCount = 1, snmpVersion = 2") +
         ", {'1.3.6.1.2.1.1.1', 'x', '1.3.6.1.2.1.1.3'})");

  const auto sent = agent.requests();
  // Five requests from six calls: the snmpRetryCount = 0 call sends none, so sent[0] to sent[4]
  // follow the other calls in order.
  ASSERT_EQ(sent.size(), 5u);
  // The version field is 0 for SNMPv1 and 1 for SNMPv2c, as the protocol encodes them.
  EXPECT_EQ(sent[0].community, "vorlak");
  EXPECT_EQ(sent[0].version, 0);
  EXPECT_EQ(sent[1].community, "123");
  EXPECT_EQ(sent[1].version, 1);
  EXPECT_EQ(sent[2].max_repetitions, 10u);
  EXPECT_EQ(sent[3].max_repetitions, 25u);
  // 'x' is dropped, leaving two OIDs, both non-repeaters, with one repetition.
  EXPECT_EQ(sent[4].pdu, snmp::PduTag::GetBulkRequest);
  EXPECT_EQ(sent[4].non_repeaters, 2u);
  EXPECT_EQ(sent[4].max_repetitions, 1u);
  EXPECT_EQ(sent[4].oids.size(), 2u);
}

// Every answer is 1.3.6.1.4.1.5.1: the first step reaches it, and the second returns the same OID,
// which ends the walk after two requests with one entry.
TEST(SnmpModuleOptions, AWalkEndsAtAnOidThatDoesNotMoveOn) {
  VA_REQUIRE_NAMESPACES();
  // An agent that answers every GETNEXT with the same OID inside the subtree.
  ScriptedAgent agent([](const snmp::testing::Request& req) -> std::optional<snmp::testing::B> {
    return snmp::testing::response(req, {{{1, 3, 6, 1, 4, 1, 5, 1}, snmp::testing::ber_integer(7)}});
  });
  auto r = luajob("return snmp.walkex(" + agent_options(agent.port(), ", snmpCommunity = 'c'") +
                  ", '1.3.6.1.4.1.5')");
  EXPECT_EQ(value_json(r), "{\"1.3.6.1.4.1.5.1\":7}");
  EXPECT_EQ(agent.requests().size(), 2u);
}

// An agent that answers every step with a large value at an OID past the one
// asked for: the script's walk fails at the walks' limit, for both forms.
TEST(SnmpModuleOptions, AFloodingAgentEndsTheWalkAtItsLimit) {
  VA_REQUIRE_NAMESPACES();
  // Captured by reference; it outlives the agent because it is declared first and destroyed last.
  const snmp::Oid root{1, 3, 6, 1, 4, 1, 5};
  // From the root, which has seven arcs, 0 is appended and then incremented, giving ...5.1; later
  // steps increment the last arc, ...5.1 to ...5.2. Each value is 30000 bytes, so the
  // 16777216-byte limit is passed after about 560 steps.
  ScriptedAgent agent([&root](const snmp::testing::Request& req) -> std::optional<snmp::testing::B> {
    snmp::Oid next = req.oids.at(0);
    if (next.size() <= root.size()) next.push_back(0);
    ++next.back();
    return snmp::testing::response(req, {{next, snmp::testing::ber_octets(std::string(30000, 'v'))}});
  });
  // walk_safe reports the limit as its second result in both versions.
  for (const std::string version : {"1", "2"}) {
    auto r = luajob(kPack + "return pack(snmp.walk_safe(" +
                    agent_options(agent.port(), ", snmpVersion = " + version) + ", '1.3.6.1.4.1.5'))");
    EXPECT_EQ(value_json(r), "[\"nil\",\"SNMP walk exceeds the limit of 16777216 bytes\"]") << version;
  }
  // walkex raises the failure instead, so the test only checks that the error text contains the
  // limit message.
  EXPECT_NE(luajob("return snmp.walkex(" + agent_options(agent.port()) + ", '1.3.6.1.4.1.5')")
                .error.find("SNMP walk exceeds the limit of 16777216 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace va::script::testing
