// The SNMPv3 GET and walk against a scripted agent that speaks the
// user-based security model with the same codec: discovery, the key sets and
// the flags they give, refusals before anything is sent, Reports, the time
// window resynchronisation, and the walk's end rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "net/tests/support/peak_memory.hpp"
#include "snmp/src/client/client.hpp"
#include "snmp/src/client/v3.hpp"
#include "snmp/src/usm/message.hpp"
#include "snmp/tests/client/fake_agent.hpp"

namespace va::snmp {
namespace {

using testing::Answer;
using testing::FakeAgent;
using testing::Request;
using usm::Octets;
using usm::Oid64;

// The one engine id the scripted agent reports in discovery and uses to localise its keys; the
// tests check that the client echoes it in the keyed request.
const Octets kEngine{0x80, 0x00, 0x1f, 0x88, 0x80, 0xaa, 0xbb, 0xcc};
// Counter OIDs that scripts place in Reports; the client's error is expected to name the matching
// counter.
const Oid64 kUnknownUser{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0};
const Oid64 kNotInTime{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};

// A Counter32 TLV with one content byte; it reads as n for values below 128, where the sign bit
// stays clear.
Octets counter_value(uint8_t n) {
  return Octets{tag::kCounter32, 1, n};
}

// An OCTET STRING TLV with a single length byte, which is the short form for the short strings
// these tests use.
Octets string_value(std::string_view s) {
  Octets o(2 + s.size());
  o[0] = tag::kOctetString;
  o[1] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), o.begin() + 2);
  return o;
}

// What the agent answers to one authenticated request.
struct Reply {
  uint8_t pdu = tag::kResponse;
  // Each value is a complete TLV, sent as given.
  std::vector<usm::RequestVarBind> varbinds;
  bool unauthenticated = false;  // sent from a state without keys
  bool encrypt = false;          // encrypted although the request was not
  int32_t boots = -1;            // the agent's boots from now on, when set
  int32_t error_status = 0;
  // Makes answer replace the PDU tag, so the client cannot read the reply.
  bool garbage = false;
};

// The agent's side: one user with the given pass phrases, one engine.
class V3Agent {
 public:
  using Script = std::function<Reply(const usm::ReceivedMessage&)>;

  // Keys are localised from the pass phrases with kEngine, and a privacy key exists only when both
  // phrases are given. Boots 5 and time 4000 are what discovery tells the client. shared_ is
  // declared before agent_, so the lambda captures an already-built pointer.
  V3Agent(async::Runtime& rt, usm::Digest digest, usm::Cipher cipher, std::optional<std::string> auth,
          std::optional<std::string> priv, Script script)
      : shared_(std::make_shared<Shared>()),
        agent_(rt, [s = shared_](const Request&, Bytes raw) { return s->answer(raw); }) {
    shared_->script = std::move(script);
    auto& st = shared_->state;
    st.digest = digest;
    st.cipher = cipher;
    st.engine_id = kEngine;
    st.boots = 5;
    st.time = 4000;
    st.synced = usm::Clock::now();
    if (auth) st.auth_key = *usm::localized_key(digest, *auth, kEngine);
    if (auth && priv) st.priv_key = *usm::localized_key(digest, *priv, kEngine);
  }

  // A 1 s timeout and one retry keep the silent-agent tests short; security settings are left to
  // each test.
  SnmpOptions options() const {
    SnmpOptions o;
    o.address = "127.0.0.1";
    o.snmp_port = agent_.port();
    o.snmp_version = SnmpVersion::V3;
    o.snmp_timeout = 1;
    o.snmp_retry_count = 1;
    return o;
  }
  std::size_t received() const { return agent_.received(); }
  // A locked copy, because answer appends from the agent's strand while tests read from their own
  // thread.
  std::vector<usm::ReceivedMessage> seen() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->seen;
  }

 private:
  struct Shared {
    std::mutex mutex;
    usm::SecurityState state;
    Script script;
    std::vector<usm::ReceivedMessage> seen;

    // Called for every datagram. The mutex orders it against seen(). Datagrams it cannot decode
    // get no answer at all.
    std::vector<Answer> answer(Bytes raw) {
      std::lock_guard lock(mutex);
      // Discovery: read without keys, answered with an unauthenticated
      // Report that carries the engine id, boots and time.
      usm::SecurityState plain;
      auto peek = usm::decode_message(raw, plain);
      if (!peek) return {};
      // A message without the authentication flag and with an empty user name is treated as
      // discovery and recorded; everything else goes to the script.
      if (!(peek->flags & usm::kFlagAuth) && peek->usm.user_name.empty()) {
        seen.push_back(*peek);
        usm::SecurityState reply = plain;
        reply.engine_id = state.engine_id;
        reply.boots = state.boots;
        reply.time = state.time_estimate();
        // The Report reuses the discovery request's message id and request id, and carries the
        // agent's engine id, boots and time.
        reply.next_msg_id = peek->msg_id;
        reply.next_request_id = peek->request_id;
        std::vector<usm::RequestVarBind> vbs;
        vbs.push_back({{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0}, counter_value(1)});
        auto m = usm::build_request(reply, tag::kReport, std::move(vbs));
        m.flags = 0;
        m.context_engine_id = state.engine_id;
        return {Answer{*usm::encode_message(std::move(m), reply)}};
      }
      usm::SecurityState reader = state;
      // With an authentication key, a request is decoded with a copy of the agent state; without
      // one, with the plain state. A request the keys cannot verify fails here and gets no answer,
      // which the wrong-key test sees as a timeout.
      auto request = usm::decode_message(raw, state.auth_key ? reader : plain);
      if (!request) return {};
      seen.push_back(*request);
      Reply r = script(*request);
      if (r.garbage) r.pdu = 0xA4;  // no PDU type: the reply cannot be read
      // A boots value from the script stays in the agent state for all later replies, as after a
      // reboot.
      if (r.boots >= 0) state.boots = r.boots;
      // Unauthenticated replies start from an empty state, so they carry no keys.
      usm::SecurityState out = r.unauthenticated ? usm::SecurityState{} : state;
      out.engine_id = state.engine_id;
      out.boots = state.boots;
      out.time = state.time_estimate();
      out.synced = usm::Clock::now();
      // The reply is encrypted only if the request was, or if the script forces it; otherwise the
      // privacy key is dropped from this reply's state.
      if (!r.encrypt && !(request->flags & usm::kFlagPriv)) out.priv_key.reset();
      out.next_msg_id = request->msg_id;
      out.next_request_id = request->request_id;
      auto m = usm::build_request(out, r.pdu, std::move(r.varbinds));
      m.flags = 0;
      m.error_status = r.error_status;
      // The index points at the first var-bind whenever a status is set, which the client shows as
      // "(index 1)".
      m.error_index = r.error_status ? 1 : 0;
      auto bytes = usm::encode_message(std::move(m), out);
      // If encoding fails, the agent stays silent.
      if (!bytes) return {};
      return {Answer{*bytes}};
    }
  };

  std::shared_ptr<Shared> shared_;
  FakeAgent agent_;
};

class V3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SnmpClient::create(rt_.executor(), 2);
    ASSERT_TRUE(c);
    client_.emplace(*c);
  }
  void TearDown() override { client_->close(); }

  // Both helpers block the test thread until the coroutine on the runtime finishes; v3_walk takes
  // the root as its first argument.
  Result<std::vector<VarBind>> get(const SnmpOptions& o, std::vector<std::string> oids) {
    return rt_.block_on(v3_get(*client_, o, std::move(oids)));
  }
  Result<std::vector<VarBind>> walk(const SnmpOptions& o, std::optional<std::string> root) {
    return rt_.block_on(v3_walk(std::move(root), *client_, o));
  }

  async::Runtime rt_{2};
  std::optional<SnmpClient> client_;
};

// Echoes every asked OID with the same string value.
Reply answer_sysname(const usm::ReceivedMessage& m) {
  Reply r;
  for (const auto& vb : m.varbinds) r.varbinds.push_back({vb.oid, string_value("fixture-host")});
  return r;
}

// Each row gives protocols, level and which phrases both sides hold, plus the flags byte the keyed
// request must carry. 7 means reportable with authentication and privacy, 5 reportable with
// authentication, and 4 reportable only.
TEST_F(V3Test, KeySetsGiveTheirFlagsAndTheValueComesBack) {
  struct Case {
    std::optional<AuthProtocol> auth;
    std::optional<PrivProtocol> priv;
    std::optional<SecurityLevel> level;
    bool auth_pass;
    bool priv_pass;
    uint8_t flags;
  } cases[] = {
      {AuthProtocol::MD5, PrivProtocol::DES, SecurityLevel::AuthPriv, true, true, 7},
      {AuthProtocol::SHA1, PrivProtocol::AES, SecurityLevel::AuthPriv, true, true, 7},
      {std::nullopt, std::nullopt, SecurityLevel::AuthPriv, true, true, 7},  // SHA-1 and DES
      {AuthProtocol::MD5, PrivProtocol::AES, SecurityLevel::AuthNoPriv, true, true, 5},
      {AuthProtocol::SHA1, std::nullopt, SecurityLevel::NoAuthNoPriv, true, false, 5},
      {AuthProtocol::SHA1, std::nullopt, std::nullopt, true, true, 5},
      {std::nullopt, std::nullopt, SecurityLevel::NoAuthNoPriv, false, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.flags));
    // Unset protocols map to SHA-1 and DES on the agent side, the defaults the third row expects
    // of the client.
    const auto digest = c.auth == AuthProtocol::MD5 ? usm::Digest::MD5 : usm::Digest::SHA1;
    const auto cipher = c.priv == PrivProtocol::AES ? usm::Cipher::AES128 : usm::Cipher::DES;
    // The agent holds keys only for the phrases the row gives. Row four has a privacy phrase but
    // asks AuthNoPriv, and row six sets no level and no privacy protocol; both expect 5. Row five
    // asks NoAuthNoPriv yet authenticates because a phrase is present.
    V3Agent agent(rt_, digest, cipher, c.auth_pass ? std::optional<std::string>("auth-phrase") : std::nullopt,
                  c.priv_pass ? std::optional<std::string>("priv-phrase") : std::nullopt, answer_sysname);
    auto o = agent.options();
    o.snmp_auth_protocol = c.auth;
    o.snmp_priv_protocol = c.priv;
    o.snmp_security_level = c.level;
    o.snmp_auth_user = Text("ops");
    if (c.auth_pass) o.snmp_auth_password = Text("auth-phrase");
    if (c.priv_pass) o.snmp_priv_password = Text("priv-phrase");
    auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 5, 0}));
    EXPECT_EQ((*got)[0].value.debug(), Value::from_string("fixture-host").debug());
    auto seen = agent.seen();
    // Two messages reach the agent: discovery, then the keyed request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].usm.user_name.empty());
    // Discovery carries only the reportable flag and no user name.
    EXPECT_EQ(seen[0].flags, 4);
    EXPECT_EQ(seen[1].flags, c.flags);
    EXPECT_EQ(seen[1].usm.user_name, (Octets{'o', 'p', 's'}));
    EXPECT_EQ(seen[1].usm.engine_id, kEngine);
    EXPECT_EQ(seen[1].context_engine_id, kEngine);
    // The request continues the discovery's numbering.
    EXPECT_EQ(seen[1].msg_id, seen[0].msg_id + 1);
    EXPECT_EQ(seen[1].request_id, seen[0].request_id + 1);
  }
}

// With no user name set, the client sends "user"; with no phrases on either side, the request is
// sent without authentication or privacy.
TEST_F(V3Test, DefaultUserIsUser) {
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, std::nullopt, std::nullopt, answer_sysname);
  ASSERT_TRUE(get(agent.options(), {"1.3.6.1.2.1.1.5.0"}));
  EXPECT_EQ(agent.seen().at(1).usm.user_name, (Octets{'u', 's', 'e', 'r'}));
}

// Every case must fail inside the client; received() being zero at the end shows that no datagram,
// not even discovery, reached the agent.
TEST_F(V3Test, WeakerThanAskedOrInvalidIsRefusedBeforeSending) {
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, std::nullopt, std::nullopt, answer_sysname);
  struct Case {
    std::optional<SecurityLevel> level;
    std::optional<std::string> auth;
    std::optional<std::string> priv;
  } cases[] = {
      {SecurityLevel::AuthPriv, "auth-phrase", std::nullopt},
      {SecurityLevel::AuthPriv, std::nullopt, "priv-phrase"},
      {SecurityLevel::AuthNoPriv, std::nullopt, std::nullopt},
      {SecurityLevel::AuthNoPriv, "", std::nullopt},
      {SecurityLevel::AuthPriv, "auth-phrase", ""},
  };
  for (const auto& c : cases) {
    auto o = agent.options();
    o.snmp_security_level = c.level;
    if (c.auth) o.snmp_auth_password = Text(*c.auth);
    if (c.priv) o.snmp_priv_password = Text(*c.priv);
    auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::SecurityError) << got.error().display();
    auto walked = walk(o, "1.3.6.1.2.1.1");
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind(), Error::Kind::SecurityError);
  }
  // Rejected roots: a single arc, non-numeric text, an empty arc, a leading or trailing dot, a
  // minus sign, the empty string, and a first arc above 2.
  for (const char* root : {"1", "abc", "1..3", ".1.3", "1.3.", "-1.3", "", "5.3.6"}) {
    auto walked = walk(agent.options(), std::string(root));
    ASSERT_FALSE(walked) << root;
    EXPECT_EQ(walked.error().kind(), Error::Kind::InvalidOidError) << root;
  }
  // Under first arc 1 the second arc must be below 40, so 1.55.1 is invalid, and one bad OID fails
  // the whole GET.
  EXPECT_EQ(get(agent.options(), {"1.3.6.1.2.1.1.5.0", "1.55.1"}).error().kind(),
            Error::Kind::InvalidOidError);
  EXPECT_EQ(agent.received(), 0u);
}

// Every keyed request is answered with an unauthenticated Report. Both GET and walk must fail with
// a security error that names the counter, rather than return a value.
TEST_F(V3Test, ReportsAreErrorsNamingTheirCounter) {
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::AES128, "auth-phrase", "priv-phrase",
                [](const usm::ReceivedMessage&) {
                  Reply r;
                  r.pdu = tag::kReport;
                  r.unauthenticated = true;
                  r.varbinds.push_back({kUnknownUser, counter_value(3)});
                  return r;
                });
  auto o = agent.options();
  o.snmp_security_level = SecurityLevel::AuthPriv;
  o.snmp_priv_protocol = PrivProtocol::AES;
  o.snmp_auth_password = Text("auth-phrase");
  o.snmp_priv_password = Text("priv-phrase");
  for (bool walking : {false, true}) {
    auto got = walking ? walk(o, "1.3.6.1.2.1.1") : get(o, {"1.3.6.1.2.1.1.5.0"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::SecurityError);
    EXPECT_NE(got.error().display().find("usmStatsUnknownUserNames"), std::string::npos)
        << got.error().display();
  }
}

TEST_F(V3Test, NotInTimeWindowReportResynchronisesOnceAndRetriesOnce) {
  for (bool always : {false, true}) {
    int calls = 0;
    V3Agent agent(rt_, usm::Digest::MD5, usm::Cipher::DES, "auth-phrase", std::nullopt,
                  [&calls, always](const usm::ReceivedMessage& m) {
                    // The first call makes calls 1 and reports boots 7. With always set, the
                    // second call makes calls 2 and reports boots 8, so the retry fails too.
                    if (calls++ == 0 || always) {
                      Reply r;
                      r.pdu = tag::kReport;
                      r.boots = 6 + calls;  // the agent rebooted
                      r.varbinds.push_back({kNotInTime, counter_value(1)});
                      return r;
                    }
                    return answer_sysname(m);
                  });
    auto o = agent.options();
    o.snmp_auth_protocol = AuthProtocol::MD5;
    o.snmp_auth_password = Text("auth-phrase");
    auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
    auto seen = agent.seen();
    // Even when every answer is a Report, the client resynchronises and retries once only, and the
    // retry carries boots 7 from the first Report.
    ASSERT_EQ(seen.size(), 3u);  // discovery, request, one retry
    EXPECT_EQ(seen[2].usm.boots, 7);
    if (always) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().display().find("usmStatsNotInTimeWindows"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->size(), 1u);
    }
  }
}

// The client asks AuthNoPriv and sends in clear although it has a privacy phrase. The agent
// encrypts its reply anyway, and the client must reject that reply rather than read it.
TEST_F(V3Test, EncryptedReplyWithoutPrivacyKeyIsAnError) {
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, "auth-phrase", "priv-phrase",
                [](const usm::ReceivedMessage& m) {
                  Reply r = answer_sysname(m);
                  r.encrypt = true;
                  return r;
                });
  auto o = agent.options();
  o.snmp_security_level = SecurityLevel::AuthNoPriv;
  o.snmp_auth_password = Text("auth-phrase");
  o.snmp_priv_password = Text("priv-phrase");
  auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::IoError);
  EXPECT_EQ(got.error().display(), "I/O error: encrypted reply without a privacy key");
}

// Error status 2, with index 1 set by answer, becomes an ErrorStatus error that shows the status
// name and index.
TEST_F(V3Test, ErrorStatusIsAFailure) {
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, "auth-phrase", std::nullopt,
                [](const usm::ReceivedMessage& m) {
                  Reply r = answer_sysname(m);
                  r.error_status = 2;
                  return r;
                });
  auto o = agent.options();
  o.snmp_auth_password = Text("auth-phrase");
  auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::ErrorStatus);
  EXPECT_EQ(got.error().display(), "SNMP error status: noSuchName (index 1)");
}

TEST_F(V3Test, WrongKeysOnTheAgentSideGiveNoValue) {
  // Discovery still succeeds because it carries no keys; only the keyed request is unreadable to
  // the agent.
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, "other-auth", std::nullopt, answer_sysname);
  auto o = agent.options();
  o.snmp_auth_password = Text("auth-phrase");
  // The agent cannot read the request (other key): nothing comes back.
  auto got = get(o, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
}

// GETNEXT over a small MIB, with exceptions the script injects.
struct Mib {
  std::map<Oid64, Octets> values;
  // Overrides take precedence over values and are matched by the exact OID asked for.
  std::map<Oid64, Reply> overrides;  // by the OID asked for
  // The step that gets an unreadable reply; -1 never matches.
  int fail_at = -1;
  // Counts the requests the script sees; discovery never reaches it.
  int steps = 0;

  Reply next(const usm::ReceivedMessage& m) {
    ++steps;
    if (steps == fail_at) {
      Reply r;
      r.garbage = true;
      return r;
    }
    const Oid64& asked = m.varbinds.at(0).oid;
    if (auto it = overrides.find(asked); it != overrides.end()) return it->second;
    Reply r;
    // upper_bound gives the first OID strictly after the one asked. Vector comparison is OID
    // order, with a prefix before its extensions: 1.3.6.1.2.1.2 sorts before 1.3.6.1.2.1.2.1.
    auto it = values.upper_bound(asked);
    // Past the last value, the answer is endOfMibView at the asked OID.
    if (it == values.end()) {
      r.varbinds.push_back({asked, Octets{tag::kEndOfMibView, 0}});
    } else {
      r.varbinds.push_back({it->first, it->second});
    }
    return r;
  }
};

std::vector<std::string> oids_of(const std::vector<VarBind>& vbs) {
  std::vector<std::string> out;
  for (const auto& vb : vbs) out.push_back(format_oid(vb.oid));
  return out;
}

TEST_F(V3Test, WalkEndsAtTheBoundEndOfMibAndRepeats) {
  // Two objects under 1.3.6.1.2.1.1 and two under .2, so a walk bounded at .1 has objects just
  // past its end.
  auto base = [] {
    auto mib = std::make_shared<Mib>();
    mib->values[{1, 3, 6, 1, 2, 1, 1, 1, 0}] = string_value("descr");
    mib->values[{1, 3, 6, 1, 2, 1, 1, 9, 1, 4, 9}] = Octets{tag::kTimeticks, 1, 9};
    mib->values[{1, 3, 6, 1, 2, 1, 2}] = Octets{tag::kInteger, 1, 1};
    mib->values[{1, 3, 6, 1, 2, 1, 2, 1}] = Octets{tag::kInteger, 1, 2};
    return mib;
  };
  struct Case {
    const char* name;
    std::function<void(Mib&)> tweak;
    std::optional<std::string> root;
    std::vector<std::string> expected;
  } cases[] = {
      {"bound", [](Mib&) {}, "1.3.6.1.2.1.1", {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.9.1.4.9"}},
      {"plus signs", [](Mib&) {}, "+1.+3.6.1.2.1.1", {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.9.1.4.9"}},
      {"default root",
       [](Mib&) {},
       std::nullopt,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.9.1.4.9", "1.3.6.1.2.1.2", "1.3.6.1.2.1.2.1"}},
      {"end of MIB below the bound",
       [](Mib& m) {
         m.values.erase(Oid64{1, 3, 6, 1, 2, 1, 2}), m.values.erase(Oid64{1, 3, 6, 1, 2, 1, 2, 1});
       },
       std::nullopt,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.9.1.4.9"}},
      {"noSuchObject is kept and the walk goes on",
       [](Mib& m) {
         // A noSuchObject value in a GETNEXT answer is kept in the result, and the walk continues
         // past it.
         m.values[{1, 3, 6, 1, 2, 1, 1, 5, 0}] = Octets{tag::kNoSuchObject, 0};
       },
       "1.3.6.1.2.1.1",
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.9.1.4.9"}},
      {"a repeated OID ends the walk",
       [](Mib& m) {
         // The answer to 1.1.0 repeats 1.1.0, so the walk stops with only that object.
         Reply r;
         r.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 1, 0}, string_value("again")});
         m.overrides[{1, 3, 6, 1, 2, 1, 1, 1, 0}] = r;
       },
       "1.3.6.1.2.1.1",
       {"1.3.6.1.2.1.1.1.0"}},
      {"only the first var-bind counts",
       [](Mib& m) {
         Reply r;
         r.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 9, 1, 4, 9}, string_value("x")});
         r.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 3, 0}, string_value("y")});
         r.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 4, 0}, string_value("z")});
         m.overrides[{1, 3, 6, 1, 2, 1, 1, 1, 0}] = r;
       },
       "1.3.6.1.2.1.1",
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.9.1.4.9"}},
      {"no var-binds end the walk",
       [](Mib& m) {
         // An empty reply ends the walk, which keeps what it already has.
         m.overrides[{1, 3, 6, 1, 2, 1, 1, 1, 0}] = Reply{};
       },
       "1.3.6.1.2.1.1",
       {"1.3.6.1.2.1.1.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh MIB, so tweaks do not carry over; without a root, the walk runs on
    // into .2 until endOfMibView.
    auto mib = base();
    c.tweak(*mib);
    V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::AES128, "auth-phrase", "priv-phrase",
                  [mib](const usm::ReceivedMessage& m) { return mib->next(m); });
    auto o = agent.options();
    o.snmp_security_level = SecurityLevel::AuthPriv;
    o.snmp_priv_protocol = PrivProtocol::AES;
    o.snmp_auth_password = Text("auth-phrase");
    o.snmp_priv_password = Text("priv-phrase");
    auto got = walk(o, c.root);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(oids_of(*got), c.expected);
  }
}

// Arcs 2^32 and 2^32+1 do not fit in 32 bits. The results keep the low 32 bits, 0 and 1, while the
// last GETNEXT still asks with the full arc 2^32+1.
TEST_F(V3Test, WalkNarrowsArcsButAsksWithTheFullArc) {
  auto mib = std::make_shared<Mib>();
  // Content 0x00 0x80 followed by seven zero bytes is 2^63, above the signed 64-bit range, so the
  // value is a Float.
  mib->values[{1, 3, 6, 1, 4, 1, 4294967296ull}] =
      Octets{tag::kCounter64, 9, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
  mib->values[{1, 3, 6, 1, 4, 1, 4294967297ull}] = Octets{tag::kIpAddress, 4, 10, 0, 0, 1};
  V3Agent agent(rt_, usm::Digest::MD5, usm::Cipher::DES, std::nullopt, std::nullopt,
                [mib](const usm::ReceivedMessage& m) { return mib->next(m); });
  auto got = walk(agent.options(), "1.3.6.1.4.1");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(format_oid((*got)[0].oid), "1.3.6.1.4.1.0");
  EXPECT_EQ((*got)[0].value.debug(), Value::from_f64(9223372036854775808.0).debug());
  EXPECT_EQ(format_oid((*got)[1].oid), "1.3.6.1.4.1.1");
  EXPECT_EQ((*got)[1].value.as_str(), "10.0.0.1");
  EXPECT_EQ(agent.seen().back().varbinds.at(0).oid, (Oid64{1, 3, 6, 1, 4, 1, 4294967297ull}));
}

TEST_F(V3Test, FailedStepFailsTheWholeWalk) {
  auto mib = std::make_shared<Mib>();
  for (uint64_t i = 1; i <= 12; ++i) mib->values[{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, i}] = string_value("if");
  // The tenth GETNEXT gets an unreadable reply; the walk must return an error, not the nine rows
  // it already read.
  mib->fail_at = 10;
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, std::nullopt, std::nullopt,
                [mib](const usm::ReceivedMessage& m) { return mib->next(m); });
  auto got = walk(agent.options(), "1.3.6.1.2.1.2.2.1.2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::IoError);
}

// An agent whose every answer is a large value at an OID past the one asked
// for: the v3 walk ends at the same limit as the others.
TEST_F(V3Test, AFloodingAgentEndsTheWalkAtItsLimit) {
  // The length is in long form, 0x82 followed by two bytes, for 30000 content bytes.
  Octets big{tag::kOctetString, 0x82, 30000 >> 8, 30000 & 0xFF};
  big.resize(big.size() + 30000, 'v');
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, std::nullopt, std::nullopt,
                [big](const usm::ReceivedMessage& m) {
                  // The root has ten arcs, so the first answer is root.1 and each later one raises
                  // the last arc. The OIDs stay under the root and never repeat, so only the size
                  // limit ends the walk, after about 560 values (16777216 / 30000).
                  Oid64 next = m.varbinds.at(0).oid;
                  if (next.size() <= 10) next.push_back(0);
                  ++next.back();
                  Reply r;
                  r.varbinds.push_back({next, big});
                  return r;
                });
  va::testing::PeakMemory meter;
  auto got = walk(agent.options(), "1.3.6.1.2.1.2.2.1.2");
  const auto growth = meter.growth_bytes();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "SNMP walk exceeds the limit of 16777216 bytes");
  ASSERT_TRUE(growth);
  std::printf("v3 walk flood: %zu requests, peak grew by %.1f MiB\n", agent.seen().size(),
              static_cast<double>(*growth) / (1 << 20));
  // Peak growth must stay under 28 MiB while the walk accumulates up to its 16 MiB limit.
  EXPECT_LT(*growth, 28l << 20);
}

// The values of a GET and of a walk come out as those of v1 and v2c: a
// Counter64 above the signed range is a Float, never a negative Integer.
TEST_F(V3Test, ValuesMatchTheOtherVersionsInGetAndWalk) {
  // Four Counter64 encodings at the edges of the signed and unsigned 64-bit ranges, given with
  // nine and with eight content bytes.
  const Octets all_ones{tag::kCounter64, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Octets eight_octets{tag::kCounter64, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Octets top_bit{tag::kCounter64, 9, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  const Octets largest_signed{tag::kCounter64, 8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<Octets> values{all_ones, eight_octets, top_bit, largest_signed};
  auto mib = std::make_shared<Mib>();
  for (uint64_t i = 0; i < values.size(); ++i)
    mib->values[{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, i + 1}] = values[i];
  // GETNEXT requests go through the Mib; GET requests are answered from values by each asked OID.
  V3Agent agent(rt_, usm::Digest::SHA1, usm::Cipher::DES, std::nullopt, std::nullopt,
                [mib](const usm::ReceivedMessage& m) {
                  if (m.pdu_tag == tag::kGetNextRequest) return mib->next(m);
                  Reply r;
                  for (const auto& vb : m.varbinds) r.varbinds.push_back({vb.oid, mib->values.at(vb.oid)});
                  return r;
                });
  // What a v1/v2c reply carrying the same octets gives.
  std::vector<std::string> want;
  // Each expected value comes from running the same octets through the v1/v2c value reader.
  for (const auto& v : values) {
    BerValueReader r(v);
    auto read = r.next_value();
    ASSERT_TRUE(read);
    want.push_back(snmp_value_to_value(*read).debug());
  }
  // Only the first and last are fixed: 2^64−1 becomes a Float, and INT64_MAX stays an Integer.
  EXPECT_EQ(want[0], Value::from_f64(18446744073709551615.0).debug());
  EXPECT_EQ(want[3], Value::from_i64(INT64_MAX).debug());

  auto got = get(agent.options(), {"1.3.6.1.2.1.31.1.1.1.6.1", "1.3.6.1.2.1.31.1.1.1.6.2",
                                   "1.3.6.1.2.1.31.1.1.1.6.3", "1.3.6.1.2.1.31.1.1.1.6.4"});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*got)[i].value.debug(), want[i]) << i;

  auto walked = walk(agent.options(), "1.3.6.1.2.1.31.1.1.1.6");
  ASSERT_TRUE(walked) << walked.error().display();
  ASSERT_EQ(walked->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*walked)[i].value.debug(), want[i]) << i;
}

TEST(V3Values, Conversion) {
  // Builds a received var-bind from a tag, raw bytes, and the decoded signed and unsigned fields.
  auto vb = [](uint8_t tag, Octets bytes, int64_t i = 0, uint64_t u = 0) {
    usm::ReceivedVarBind v;
    v.tag = tag;
    v.bytes = std::move(bytes);
    v.integer = i;
    v.unsigned_value = u;
    return v;
  };
  // 0xFF is not valid UTF-8 and becomes U+FFFD (EF BF BD). The literal is split so that 'B' is not
  // read as part of the \xBD hex escape.
  EXPECT_EQ(v3_value_to_value(vb(tag::kOctetString, {'A', 0xFF, 'B'})).debug(),
            Value::from_string("A\xEF\xBF\xBD"
                               "B")
                .debug());
  EXPECT_EQ(v3_value_to_value(vb(tag::kOctetString, {})).debug(), Value::from_string("").debug());
  EXPECT_EQ(v3_value_to_value(vb(tag::kInteger, {}, -5)).debug(), Value::from_i64(-5).debug());
  // Counter32 and Timeticks at 2^32−1 stay Integers.
  EXPECT_EQ(v3_value_to_value(vb(tag::kCounter32, {}, 0, 4294967295u)).debug(),
            Value::from_i64(4294967295).debug());
  EXPECT_EQ(v3_value_to_value(vb(tag::kCounter64, {}, 0, INT64_MAX)).debug(),
            Value::from_i64(INT64_MAX).debug());
  // A Counter64 of 2^63 exceeds INT64_MAX and becomes a Float.
  EXPECT_EQ(v3_value_to_value(vb(tag::kCounter64, {}, 0, 1ull << 63)).debug(),
            Value::from_f64(9223372036854775808.0).debug());
  EXPECT_EQ(v3_value_to_value(vb(tag::kTimeticks, {}, 0, 4294967295u)).debug(),
            Value::from_i64(4294967295).debug());
  // 0x2b is 43, which is 1·40+3, so the first byte gives arcs 1 and 3.
  EXPECT_EQ(v3_value_to_value(vb(tag::kObjectIdentifier, {0x2b, 6, 1})).debug(),
            Value::from_string("1.3.6.1").debug());
  EXPECT_EQ(v3_value_to_value(vb(tag::kIpAddress, {10, 0, 0, 1})).debug(),
            Value::from_string("10.0.0.1").debug());
  // An IpAddress needs exactly four bytes; three give null.
  EXPECT_TRUE(v3_value_to_value(vb(tag::kIpAddress, {10, 0, 1})).is_null());
  // Opaque, NULL and the three exception tags all become null.
  for (uint8_t t : {tag::kOpaque, tag::kNull, tag::kNoSuchObject, tag::kNoSuchInstance, tag::kEndOfMibView}) {
    EXPECT_TRUE(v3_value_to_value(vb(t, {1})).is_null()) << int(t);
  }
}

}  // namespace
}  // namespace va::snmp
