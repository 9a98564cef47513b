// The v3 message codec: a manager-side state talks to an agent-side state
// built from the same keys, so what one writes the other must read, and
// every change to a byte on the way must be caught.
#include <gtest/gtest.h>

#include <string>

#include "snmp/src/usm/crypto.hpp"
#include "snmp/src/usm/message.hpp"

namespace va::snmp::usm {
namespace {

const Octets kEngine{0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};

struct Keys {
  bool auth = false;
  bool priv = false;
  Digest digest = Digest::SHA1;
  Cipher cipher = Cipher::DES;
};

SecurityState state_with(const Keys& k, Clock::time_point now) {
  SecurityState s;
  s.digest = k.digest;
  s.cipher = k.cipher;
  s.user_name = {'u', 's', 'e', 'r'};
  s.engine_id = kEngine;
  s.boots = 7;
  s.time = 1000;
  s.synced = now;
  // The auth and privacy keys are both localized to kEngine with the chosen digest, so two states
  // built from the same Keys hold equal keys and can read each other's messages.
  if (k.auth) s.auth_key = *localized_key(k.digest, "auth-pass-phrase", kEngine);
  if (k.priv) s.priv_key = *localized_key(k.digest, "priv-pass-phrase", kEngine);
  return s;
}

// Turns a brace list that mixes characters and numbers into Octets, so expected values can be
// written inline in EXPECT_EQ.
Octets octets(std::initializer_list<uint8_t> l) {
  return Octets(l);
}

// A Response from the agent's state with the given var-binds.
Octets agent_reply(SecurityState& agent, std::vector<RequestVarBind> vbs, uint8_t pdu = tag::kResponse,
                   Clock::time_point now = Clock::now()) {
  auto m = build_request(agent, pdu, std::move(vbs));
  // Replies must not ask for a Report, so the reportable flag is cleared before the message is
  // encoded.
  m.flags = 0;
  auto bytes = encode_message(std::move(m), agent, now);
  // A failed encode is recorded here, and dereferencing the failed result below then aborts the
  // test.
  EXPECT_TRUE(bytes) << bytes.error();
  return *bytes;
}

TEST(UsmCodec, DiscoveryRequestCarriesNothingOfTheUser) {
  const auto now = Clock::now();
  SecurityState s;  // what discovery starts from
  s.synced = now;
  // After one build_request each counter has moved on by one, to 4243 and -16, as the last two
  // checks expect.
  s.next_msg_id = 4242;
  s.next_request_id = -17;
  auto m = build_request(s, tag::kGetRequest, {});
  auto bytes = encode_message(m, s, now);
  ASSERT_TRUE(bytes);
  SecurityState reader;
  auto d = decode_message(*bytes, reader, now);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->msg_id, 4242);
  EXPECT_EQ(d->request_id, -17);
  EXPECT_EQ(d->flags, kFlagReportable);
  // 65507 is the largest UDP payload over IPv4 (65535 minus 20 for the IP header and 8 for the UDP
  // header).
  EXPECT_EQ(d->max_size, 65507);
  EXPECT_EQ(d->security_model, 3);
  EXPECT_TRUE(d->usm.engine_id.empty());
  EXPECT_TRUE(d->usm.user_name.empty());
  EXPECT_EQ(d->usm.boots, 0);
  EXPECT_EQ(d->usm.time, 0);
  // Even with no keys, the authentication parameters are a twelve-octet field of zeros, not an
  // empty one.
  EXPECT_EQ(d->usm.auth_params, Octets(12, 0));
  EXPECT_TRUE(d->usm.priv_params.empty());
  EXPECT_TRUE(d->context_engine_id.empty());
  EXPECT_TRUE(d->varbinds.empty());
  EXPECT_EQ(s.next_msg_id, 4243);
  EXPECT_EQ(s.next_request_id, -16);
}

TEST(UsmCodec, FlagsAndProtectionFollowTheKeys) {
  struct Case {
    Keys keys;
    uint8_t flags;
  } cases[] = {
      {{false, false, Digest::SHA1, Cipher::DES}, 4},   {{true, false, Digest::MD5, Cipher::DES}, 5},
      {{true, false, Digest::SHA1, Cipher::AES128}, 5}, {{true, true, Digest::MD5, Cipher::DES}, 7},
      {{true, true, Digest::SHA1, Cipher::DES}, 7},     {{true, true, Digest::MD5, Cipher::AES128}, 7},
      {{true, true, Digest::SHA1, Cipher::AES128}, 7},
  };
  for (const auto& c : cases) {
    // Packs flags, digest and cipher into one number, so a failure names its case.
    SCOPED_TRACE(int(c.flags) * 100 + int(c.keys.digest) * 10 + int(c.keys.cipher));
    const auto now = Clock::now();
    auto manager = state_with(c.keys, now);
    auto agent = state_with(c.keys, now);
    // Puts the salt counter at the top of 32 bits, so the single encode below shows how each
    // cipher wraps it.
    manager.salt = 0xFFFFFFFF;
    const Oid64 oid{1, 3, 6, 1, 2, 1, 1, 5, 0};
    auto m = build_request(manager, tag::kGetRequest, {RequestVarBind{oid}});
    auto bytes = encode_message(m, manager, now);
    ASSERT_TRUE(bytes) << bytes.error();
    auto seen = decode_message(*bytes, agent, now);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->flags, c.flags);
    EXPECT_EQ(seen->usm.user_name, octets({'u', 's', 'e', 'r'}));
    EXPECT_EQ(seen->usm.time, 1000);
    EXPECT_EQ(seen->authenticated, c.keys.auth);
    ASSERT_FALSE(seen->encrypted_pdu);
    ASSERT_EQ(seen->varbinds.size(), 1u);
    EXPECT_EQ(seen->varbinds[0].oid, oid);
    EXPECT_EQ(seen->context_engine_id, kEngine);
    if (c.keys.priv) {
      // The salt counter starts at the initial salt and wraps at its width.
      const Octets expected_salt = c.keys.cipher == Cipher::DES
                                       ? octets({0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF})
                                       : octets({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
      EXPECT_EQ(seen->usm.priv_params, expected_salt);
      // DES keeps a 32-bit counter, so 0xFFFFFFFF + 1 wraps to 0; AES counts in 64 bits, so it
      // becomes 0x100000000.
      EXPECT_EQ(manager.salt, c.keys.cipher == Cipher::DES ? 0u : 0x100000000u);
      // Without the privacy key the same message stays encrypted.
      auto no_priv = state_with({c.keys.auth, false, c.keys.digest, c.keys.cipher}, now);
      // The auth key still matches, so decoding succeeds, but the scoped PDU stays opaque and no
      // var-binds are read.
      auto opaque = decode_message(*bytes, no_priv, now);
      ASSERT_TRUE(opaque) << opaque.error();
      EXPECT_TRUE(opaque->encrypted_pdu);
      EXPECT_TRUE(opaque->varbinds.empty());
    } else {
      EXPECT_TRUE(seen->usm.priv_params.empty());
    }
    if (c.keys.auth) {
      // Any changed octet breaks the signature.
      for (std::size_t i : {std::size_t{20}, bytes->size() / 2, bytes->size() - 1}) {
        Octets bad = *bytes;
        bad[i] ^= 0x01;
        // A fresh state for each attempt keeps one failed decode from affecting the next.
        auto fresh = state_with(c.keys, now);
        auto r = decode_message(bad, fresh, now);
        ASSERT_FALSE(r) << i;
        EXPECT_TRUE(r.error() == "wrong authentication parameters" || r.error() == "malformed SNMP message" ||
                    r.error() == "malformed security parameters" || r.error() == "malformed incoming message")
            << r.error();
      }
    }
  }
}

TEST(UsmCodec, AesSaltWrapsAtSixtyFourBits) {
  const auto now = Clock::now();
  auto s = state_with({true, true, Digest::SHA1, Cipher::AES128}, now);
  // At UINT64_MAX, one encode with AES wraps the counter to 0.
  s.salt = UINT64_MAX;
  ASSERT_TRUE(encode_message(build_request(s, tag::kGetRequest, {}), s, now));
  EXPECT_EQ(s.salt, 0u);
}

TEST(UsmCodec, NumbersWrapAtTheirLimits) {
  SecurityState s;
  s.next_msg_id = 2147483647;
  s.next_request_id = 214783647;
  auto a = build_request(s, tag::kGetRequest, {});
  auto b = build_request(s, tag::kGetRequest, {});
  EXPECT_EQ(a.msg_id, 2147483647);
  // The message id wraps from 2147483647 to 0, never to a negative value.
  EXPECT_EQ(b.msg_id, 0);
  EXPECT_EQ(a.request_id, 214783647);
  EXPECT_EQ(b.request_id, -214783648);
}

TEST(UsmCodec, RepliesAreReadWithTheirValues) {
  for (Keys k :
       {Keys{false, false}, Keys{true, false, Digest::MD5}, Keys{true, true, Digest::SHA1, Cipher::AES128},
        Keys{true, true, Digest::MD5, Cipher::DES}}) {
    const auto now = Clock::now();
    auto manager = state_with(k, now);
    auto agent = state_with(k, now);
    agent.time = 1100;  // the agent's clock may run ahead, within the window
    std::vector<RequestVarBind> vbs;
    vbs.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, octets({0x04, 0x03, 'A', 0xFF, 'B'})});
    vbs.push_back({{1, 3, 6, 1, 4294967296ull, 7}, octets({0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0})});
    vbs.push_back({{1, 3, 6, 1, 2, 1, 4, 20, 1, 1}, octets({0x40, 0x04, 10, 0, 0, 1})});
    // A value with zero length, read back with the kEndOfMibView tag.
    vbs.push_back({{1, 3, 6, 1, 2, 1, 1, 7, 0}, octets({0x82, 0x00})});
    auto reply = agent_reply(agent, vbs, tag::kResponse, now);
    auto m = decode_message(reply, manager, now);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->varbinds.size(), 4u);
    EXPECT_EQ(m->varbinds[0].bytes, octets({'A', 0xFF, 'B'}));
    EXPECT_EQ(m->varbinds[1].oid[4], 4294967296ull);
    EXPECT_EQ(m->varbinds[1].unsigned_value, 0x8000000000000000ull);
    EXPECT_EQ(m->varbinds[2].tag, tag::kIpAddress);
    EXPECT_EQ(m->varbinds[3].tag, tag::kEndOfMibView);
    EXPECT_EQ(manager.time, 1100);
  }
}

TEST(UsmCodec, TimeWindowAroundTheEstimate) {
  const auto now = Clock::now();
  SecurityState s;
  s.engine_id = kEngine;
  s.boots = 3;
  s.time = 1000;
  s.synced = now - std::chrono::seconds(10);
  // The estimate is the stored time plus the seconds since synced: 1000 + 10 = 1010.
  EXPECT_EQ(s.time_estimate(now), 1010);
  const Octets other{1, 2, 3};
  struct Case {
    Octets engine;
    int32_t boots;
    int32_t time;
    bool ok;
  } cases[] = {
      {kEngine, 3, 860, true},   {kEngine, 3, 1160, true},  {kEngine, 3, 859, false},
      {kEngine, 3, 1161, false}, {kEngine, 4, 1010, false}, {kEngine, 2, 1010, false},
      {other, 3, 860, true},     {other, 3, 859, false},    {other, 3, 99999, true},
      {other, 4, 0, true},       {other, 2, 1010, false},
  };
  for (const auto& c : cases) {
    // For the synced engine the boots must match and the time must lie within 150 of 1010, so 860
    // to 1160. For another engine, a later boots or any time at or above 860 passes, while an
    // earlier boots or a time of 859 fails.
    EXPECT_EQ(in_time_window(s, c.engine, c.boots, c.time, now), c.ok) << c.boots << " " << c.time;
  }
  s.boots = 2147483647;
  // A boots count of 2147483647 is refused even when it matches.
  EXPECT_FALSE(in_time_window(s, kEngine, 2147483647, 1010, now));
  s.boots = -1;
  EXPECT_FALSE(in_time_window(s, kEngine, -1, 1010, now));
}

TEST(UsmCodec, AuthenticatedReplyOutsideTheWindowIsRefusedAndChangesNothing) {
  const auto now = Clock::now();
  const Keys k{true, false, Digest::SHA1};
  auto manager = state_with(k, now);
  auto agent = state_with(k, now);
  agent.time = 1200;
  auto reply = agent_reply(agent, {}, tag::kResponse, now);
  const auto synced = manager.synced;
  // One second later the estimate is 1001, and 1200 lies beyond 1001 + 150 = 1151, so the reply is
  // refused before it can touch time, boots or synced.
  auto r = decode_message(reply, manager, now + std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not in time window");
  EXPECT_EQ(manager.time, 1000);
  EXPECT_EQ(manager.boots, 7);
  EXPECT_EQ(manager.synced, synced);

  // A notInTimeWindow Report, authenticated, resynchronises the state.
  agent.boots = 8;
  std::vector<RequestVarBind> counter;
  // The counter var-bind that is_not_in_time_window_report recognizes; the Report is
  // authenticated, so its boots 8 and time 1200 are adopted even though the boots differ.
  counter.push_back({{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0}, octets({0x41, 0x01, 0x05})});
  auto report = agent_reply(agent, counter, tag::kReport, now);
  auto ok = decode_message(report, manager, now);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(is_not_in_time_window_report(*ok));
  EXPECT_EQ(manager.boots, 8);
  EXPECT_EQ(manager.time, 1200);
}

TEST(UsmCodec, UnauthenticatedAnswersToAnAuthenticatedRequest) {
  const auto now = Clock::now();
  // The manager holds both keys with the default SHA1 digest and DES cipher, while the agent holds
  // none, so nothing it sends carries a valid signature.
  auto manager = state_with({true, true}, now);
  auto agent = state_with({false, false}, now);
  std::vector<RequestVarBind> counter;
  counter.push_back({{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0}, octets({0x41, 0x01, 0x02})});
  // The agent's unknown-user Report is read, not authenticated, not stored.
  agent.boots = 99;
  auto report = decode_message(agent_reply(agent, counter, tag::kReport, now), manager, now);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->authenticated);
  EXPECT_EQ(report_counter_name(report->varbinds[0].oid), "usmStatsUnknownUserNames");
  EXPECT_EQ(manager.boots, 7);
  // Anything else without authentication is refused.
  auto response = decode_message(agent_reply(agent, counter, tag::kResponse, now), manager, now);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "wrong authentication parameters");
}

TEST(UsmCodec, MalformedInputsGiveTheirTexts) {
  const auto now = Clock::now();
  // A message whose version field is not the v3 value fails with "bad SNMP version" rather than as
  // malformed.
  const Octets v2c{0x30, 0x0b, 0x02, 0x01, 0x01, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'};
  // The outer length promises three octets but only two follow.
  const Octets garbage{0x30, 0x03, 0x02, 0x01};
  SecurityState plain;
  EXPECT_EQ(decode_message(v2c, plain, now).error(), "bad SNMP version");
  EXPECT_EQ(decode_message(garbage, plain, now).error(), "malformed incoming message");
  EXPECT_EQ(decode_message(Octets{}, plain, now).error(), "malformed incoming message");
  auto keyed = state_with({true, false}, now);
  // The same truncated bytes give a different text once the state holds an auth key.
  EXPECT_EQ(decode_message(garbage, keyed, now).error(), "malformed SNMP message");

  // The privacy key of another pass phrase: no readable scoped PDU.
  auto agent = state_with({true, true, Digest::SHA1, Cipher::DES}, now);
  // The auth key matches, so the signature passes and the failure comes from the privacy step;
  // either of two texts is accepted.
  auto wrong = state_with({true, false, Digest::SHA1, Cipher::DES}, now);
  wrong.priv_key = *localized_key(Digest::SHA1, "another-phrase", kEngine);
  std::vector<RequestVarBind> vbs;
  vbs.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, octets({0x04, 0x01, 'x'})});
  auto r = decode_message(agent_reply(agent, vbs, tag::kResponse, now), wrong, now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "malformed incoming message" || r.error() == "decryption error") << r.error();
}

TEST(UsmCodec, OidTextsAndEncoding) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.3.6", true},
               {"+1.+3.6", true},
               {"1", false},
               {"abc", false},
               {"1..3", false},
               {".1.3", false},
               {"1.3.", false},
               {"-1.3", false},
               {"", false},
               {"1. 3", false},
               {"1.3.18446744073709551615", true},
               {"1.3.18446744073709551616", false}};
  // A valid text needs at least two arcs with no empty, negative or spaced parts; a leading '+' is
  // accepted, and each arc must fit in 64 bits.
  for (const auto& c : cases) EXPECT_EQ(parse_oid64(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_oid64("+1.+3.6"), (Oid64{1, 3, 6}));

  for (const Oid64& oid :
       {Oid64{1, 3, 6, 1, 4294967296ull, 0}, Oid64{2, 999, 1}, Oid64{0, 0}, Oid64{1, 3, UINT64_MAX}}) {
    auto enc = encode_oid(oid);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*decode_oid(*enc), oid);
  }
  // Encoding refuses a first arc above 2, a second arc of 40 or more under a first arc of 0 or 1,
  // a single arc, and a first pair whose combined value 80 + UINT64_MAX overflows 64 bits.
  for (const Oid64& bad : {Oid64{3, 1}, Oid64{1, 40}, Oid64{1}, Oid64{2, UINT64_MAX}}) {
    EXPECT_FALSE(encode_oid(bad));
  }
  // 0x86 has its high bit set, so it promises another octet that never comes.
  EXPECT_FALSE(decode_oid(Octets{0x2b, 0x86}));  // last octet continues
  EXPECT_FALSE(decode_oid(Octets{}));
  EXPECT_EQ(report_counter_name({1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0}), "usmStatsUnknownEngineIDs");
  // An OID that names no known counter comes back as its dotted text.
  EXPECT_EQ(report_counter_name({1, 3, 6, 1, 4, 1, 9}), "1.3.6.1.4.1.9");
}

}  // namespace
}  // namespace va::snmp::usm
