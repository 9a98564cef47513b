// SNMPv3 against a private snmpd with one user per security pair and level:
// GET and walk results equal what snmpget/snmpwalk -v3 read for the same
// user; an unknown user and wrong pass phrases end in clear errors, never in
// a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/src/async/runtime.hpp"
#include "snmp/src/client/client.hpp"
#include "snmp/src/client/v3.hpp"
#include "snmp/tests/support/snmpd.hpp"

namespace va::snmp {
namespace {

// One agent account plus the client settings that go with it; auth and priv are empty when the
// account lacks that half, and level follows which halves are set.
struct User {
  testing::V3Account account;  // the agent's user and the reference tools' flags
  std::optional<AuthProtocol> auth;
  std::optional<PrivProtocol> priv;
  SecurityLevel level;
};

// Four AuthPriv users pair MD5 and SHA-1 with DES and AES, then one authentication-only user and
// one with neither; the wrong-pass-phrase test uses only the first two.
const User kUsers[] = {
    {{"md5des", "MD5", "DES"}, AuthProtocol::MD5, PrivProtocol::DES, SecurityLevel::AuthPriv},
    {{"shaaes", "SHA", "AES"}, AuthProtocol::SHA1, PrivProtocol::AES, SecurityLevel::AuthPriv},
    {{"md5aes", "MD5", "AES"}, AuthProtocol::MD5, PrivProtocol::AES, SecurityLevel::AuthPriv},
    {{"shades", "SHA", "DES"}, AuthProtocol::SHA1, PrivProtocol::DES, SecurityLevel::AuthPriv},
    {{"authonly", "SHA"}, AuthProtocol::SHA1, std::nullopt, SecurityLevel::AuthNoPriv},
    {{"noauth"}, std::nullopt, std::nullopt, SecurityLevel::NoAuthNoPriv},
};

// Collects every account into the single users configuration the suite's agent starts with.
std::string users_config() {
  std::vector<testing::V3Account> accounts;
  for (const auto& u : kUsers) accounts.push_back(u.account);
  return testing::v3_users_config(accounts);
}

// The served subtree has eight typed values under .1, including the largest Counter32 and the
// largest signed Counter64, plus forty string rows under .2: 48 objects, which the walk test
// counts.
testing::TableData table() {
  testing::TableData t;
  t["1.3.6.1.4.1.99999.1.1"] = {"string", "first row"};
  t["1.3.6.1.4.1.99999.1.2"] = {"integer", "-42"};
  t["1.3.6.1.4.1.99999.1.3"] = {"counter", "4294967295"};
  t["1.3.6.1.4.1.99999.1.4"] = {"gauge", "7"};
  t["1.3.6.1.4.1.99999.1.5"] = {"ipaddress", "10.1.2.3"};
  t["1.3.6.1.4.1.99999.1.6"] = {"objectid", ".1.3.6.1.4.1.8072"};
  t["1.3.6.1.4.1.99999.1.7"] = {"timeticks", "12345"};
  t["1.3.6.1.4.1.99999.1.8"] = {"counter64", "9223372036854775807"};
  for (int i = 1; i <= 40; ++i)
    t["1.3.6.1.4.1.99999.2." + std::to_string(i)] = {"string", "row-" + std::to_string(i)};
  return t;
}

// Our result in the reference tools' "-On -Oq -Ot -Oe" form: one
// ".oid value" line per binding, strings in quotes.
std::string as_tool_lines(const std::vector<VarBind>& vbs) {
  // Builds one ".oid value" line per binding, in the same order as the input.
  std::string out;
  for (const auto& vb : vbs) {
    out += "." + format_oid(vb.oid) + " ";
    if (const Text* t = vb.value.as_text()) {
      const std::string s(t->view());
      // OID values are printed bare with -On; everything else textual is quoted.
      const bool dotted = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                          std::count(s.begin(), s.end(), '.') != 3;
      const bool ip = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos &&
                      std::count(s.begin(), s.end(), '.') == 3;
      out += dotted ? "." + s : ip ? s : "\"" + s + "\"";
    } else {
      // Non-text values take their display form, which is compared directly with the tools'
      // output.
      out += vb.value.display();
    }
    out += "\n";
  }
  return out;
}

class V3Live : public ::testing::Test {
 protected:
  // The agent is started once for the whole suite, with the table and every account, and stopped
  // after the last test.
  static void SetUpTestSuite() { agent_.start(table(), users_config()); }
  static void TearDownTestSuite() { agent_.stop(); }
  void SetUp() override {
    // A skip reason from the agent skips every test instead of failing it.
    if (const char* why = agent_.skip_reason()) GTEST_SKIP() << why;
    // Each test gets a fresh client, closed in TearDown, running on the fixture's two-thread
    // runtime.
    auto c = SnmpClient::create(rt_.executor(), 4);
    ASSERT_TRUE(c);
    client_.emplace(*c);
  }
  void TearDown() override {
    if (client_) client_->close();
  }

  // Pass phrases are the user name plus a fixed suffix. They are set only for the halves the
  // account has, so an account without privacy sends no privacy phrase. Timeout 2 and one retry
  // match the tools' -t 2 -r 1.
  SnmpOptions options(const User& u) const {
    SnmpOptions o;
    o.address = "127.0.0.1";
    o.snmp_port = agent_->port();
    o.snmp_version = SnmpVersion::V3;
    o.snmp_timeout = 2;
    o.snmp_retry_count = 1;
    o.snmp_auth_user = Text(u.account.name);
    o.snmp_security_level = u.level;
    o.snmp_auth_protocol = u.auth;
    o.snmp_priv_protocol = u.priv;
    const std::string name = u.account.name;
    if (u.auth) o.snmp_auth_password = Text(name + "-auth-pass");
    if (u.priv) o.snmp_priv_password = Text(name + "-priv-pass");
    return o;
  }
  // Runs the reference program for the same user, with the same output flags and timeout, and
  // returns its stdout; stderr is discarded, so a tool failure shows up as empty or partial
  // output.
  std::string tool(const char* program, const User& u, const std::string& oids) const {
    return testing::run_capture(agent_->reference(program,
                                                  std::string("-v3 -u ") + u.account.name + " " +
                                                      testing::v3_tool_flags(u.account) +
                                                      " -On -Oq -Ot -Oe -t 2 -r 1",
                                                  "127.0.0.1") +
                                " " + oids + " 2>/dev/null");
  }

  static inline testing::SuiteSnmpd agent_;
  async::Runtime rt_{2};
  std::optional<SnmpClient> client_;
};

TEST_F(V3Live, GetAndWalkEqualTheReferenceToolsForEveryUser) {
  // The four GET OIDs include three from the table's typed rows, among them the IP address row, so
  // the quoting rules of as_tool_lines are exercised.
  const std::vector<Oid> oids{{1, 3, 6, 1, 2, 1, 1, 5, 0},
                              {1, 3, 6, 1, 4, 1, 99999, 1, 1},
                              {1, 3, 6, 1, 4, 1, 99999, 1, 2},
                              {1, 3, 6, 1, 4, 1, 99999, 1, 5}};
  const Oid root{1, 3, 6, 1, 4, 1, 99999};
  for (const auto& u : kUsers) {
    SCOPED_TRACE(u.account.name);
    const auto o = options(u);
    auto got = rt_.block_on(client_->get(o, oids));
    ASSERT_TRUE(got) << got.error().display();
    const std::string expected_get =
        tool("snmpget", u,
             ".1.3.6.1.2.1.1.5.0 .1.3.6.1.4.1.99999.1.1 .1.3.6.1.4.1.99999.1.2 .1.3.6.1.4.1.99999.1.5");
    // Guards against both sides failing and comparing equal as empty strings.
    ASSERT_FALSE(expected_get.empty());
    EXPECT_EQ(as_tool_lines(*got), expected_get);

    auto walked = rt_.block_on(client_->bulk_walk(o, root));
    ASSERT_TRUE(walked) << walked.error().display();
    // 48 is every object in the table under the root: eight typed values and forty rows.
    EXPECT_EQ(walked->size(), 48u);
    EXPECT_EQ(as_tool_lines(*walked), tool("snmpwalk", u, ".1.3.6.1.4.1.99999"));
  }
}

// Each case changes one setting of an otherwise working AuthPriv request. An empty expected text
// matches any error, since find("") returns 0.
TEST_F(V3Live, UnknownUserAndWrongPassPhrasesGiveErrorsNotValues) {
  const std::vector<Oid> oids{{1, 3, 6, 1, 2, 1, 1, 5, 0}};
  struct Case {
    const char* name;
    std::function<void(SnmpOptions&)> change;
    const char* expected;  // a text the error shows, or empty for any error
  } cases[] = {
      {"unknown user", [](SnmpOptions& o) { o.snmp_auth_user = Text("nobody"); }, "usmStatsUnknownUserNames"},
      {"wrong authentication pass phrase",
       [](SnmpOptions& o) { o.snmp_auth_password = Text("not-the-auth-pass"); }, "usmStatsWrongDigests"},
      {"wrong privacy pass phrase", [](SnmpOptions& o) { o.snmp_priv_password = Text("not-the-priv-pass"); },
       ""},
      {"authNoPriv user asked for privacy", [](SnmpOptions& o) { o.snmp_auth_user = Text("authonly"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the two AuthPriv users are tried, so a privacy phrase is always present for the privacy
    // case to spoil.
    for (const auto& u : {kUsers[0], kUsers[1]}) {
      auto o = options(u);
      c.change(o);
      // This case swaps in the authentication-only user but keeps the AuthPriv level and a privacy
      // phrase. The authentication phrase is reset to that user's own, so only the asked-for
      // privacy is wrong.
      if (std::string(c.name) == "authNoPriv user asked for privacy")
        o.snmp_auth_password = Text("authonly-auth-pass");
      auto got = rt_.block_on(client_->get(o, oids));
      ASSERT_FALSE(got) << "a value came back";
      EXPECT_NE(got.error().display().find(c.expected), std::string::npos) << got.error().display();
      // Walks only have to fail; their error text is not checked.
      auto walked = rt_.block_on(client_->bulk_walk(o, Oid{1, 3, 6, 1, 2, 1, 1}));
      ASSERT_FALSE(walked) << "a walk came back";
    }
  }
}

}  // namespace
}  // namespace va::snmp
