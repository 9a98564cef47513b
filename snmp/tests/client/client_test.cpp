// The SNMP client against a scripted agent on loopback: request building and
// reply checks, exception values, error-status, retries and their time-outs,
// the pending table, replies from the wrong address, and both walks.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "net/tests/support/peak_memory.hpp"
#include "snmp/src/client/client.hpp"
#include "snmp/tests/client/fake_agent.hpp"

namespace va::snmp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::B;
using testing::Binding;
using testing::FakeAgent;
using testing::Request;

// Used as the single scalar OID in most GETs below, and as the OID for rows the agent builds by
// hand.
const Oid kSysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
// Walks start from this column. row(i) appends the index i, so row(1)...row(n) sort directly after
// it and stay inside its subtree.
const Oid kIfDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};

// Each test gets a fresh client on the shared runtime and closes it afterwards. The second
// argument of create is the number of sockets: the one-socket test passes 1, and
// SocketsAreUsedInTurn sees 4 GETs bring the socket index back to where it started.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies of this client are handed to coroutines below. Their traffic shows up in the stats
    // read through client_ and `one`, so the copies act as the same client.
    auto c = SnmpClient::create(rt_.executor(), 4);
    ASSERT_TRUE(c);
    client_.emplace(*c);
  }
  // Members are destroyed in reverse order, so client_ goes before rt_. close() still runs first,
  // while the runtime is fully alive.
  void TearDown() override { client_->close(); }

  // snmp_timeout is in seconds: with this value of 1, the back-off test logs "timeout 1000 ms" for
  // the first attempt.
  SnmpOptions options_for(const FakeAgent& agent, SnmpVersion version = SnmpVersion::V2c) {
    SnmpOptions o;
    o.address = agent.endpoint().address().to_string();
    o.snmp_port = agent.port();
    o.snmp_version = version;
    o.snmp_community = "public";
    o.snmp_timeout = 1;
    return o;
  }

  // Waits until the pending table is empty (the registrations of abandoned
  // requests go with their coroutine frames, on the runtime's threads).
  std::size_t pending_after_settle() {
    // Polls at most 100 times, 5 ms apart, so for about half a second. A leaked entry then shows
    // as a non-zero count instead of a hang.
    for (int i = 0; i < 100 && client_->stats().pending; ++i) std::this_thread::sleep_for(5ms);
    return client_->stats().pending;
  }

  // Declared before client_, so it outlives the client and the coroutines that hold copies of it.
  async::Runtime rt_{2};
  std::optional<SnmpClient> client_;
};

// The agent answers two asked OIDs with three var-binds. The client returns all three in reply
// order, and does not trim them to the request.
TEST_F(ClientTest, GetReturnsEveryVarBindIncludingExceptions) {
  FakeAgent agent(rt_, [](const Request& req, Bytes) {
    // {0x80, 0x00} is the SNMPv2 noSuchObject exception with an empty body. The test expects it as
    // an exception with a Null value.
    return std::vector<Answer>{{testing::response(req, {{req.oids[0], {0x80, 0x00}},
                                                        {req.oids[1], testing::ber_octets("host")},
                                                        {Oid{0, 0}, testing::ber_oid({0, 0})}})}};
  });
  const auto opts = options_for(agent);
  const std::vector<Oid> oids{kSysName, Oid{1, 3, 6, 1, 2, 1, 1, 6, 0}};
  // block_on runs the coroutine on the runtime and returns its Result to this thread.
  auto got = rt_.block_on(client_->get(opts, oids));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].exception, VarBindException::NoSuchObject);
  EXPECT_TRUE((*got)[0].value.is_null());
  EXPECT_EQ((*got)[1].value.as_bytes(), "host");
  // The OID 0.0 is a valid OID, as a name and as a value.
  EXPECT_EQ((*got)[2].oid, (Oid{0, 0}));
  EXPECT_EQ((*got)[2].value.as_str(), "0.0");

  const auto reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The version field on the wire is 1 for SNMPv2c, which options_for selects by default.
  EXPECT_EQ(reqs[0].version, 1);
  EXPECT_EQ(reqs[0].community, "public");
  EXPECT_EQ(reqs[0].pdu, PduTag::GetRequest);
  EXPECT_EQ(reqs[0].oids, oids);
  // The lower bound matches the range that RequestIds.StayInRange checks for next_request_id.
  EXPECT_GE(reqs[0].id, 100000000);
  EXPECT_EQ(pending_after_settle(), 0u);
}

// What a reply that fails a check turns into.
TEST_F(ClientTest, ReplyChecks) {
  // Each case names a reply shape, a builder that turns the captured request into reply bytes, and
  // the exact display text of the client's error.
  struct Case {
    const char* name;
    std::function<B(const Request&)> reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error-status",
       [](const Request& r) {
         // Error-status 2 with index 1 is shown by the client as noSuchName (index 1), as the
         // expected text says.
         return testing::response(r, {{kSysName, testing::ber_null()}}, 2, 1);
       },
       "SNMP error status: noSuchName (index 1)"},
      {"genErr", [](const Request& r) { return testing::response(r, {}, 5, 0); },
       "SNMP error status: genErr (index 0)"},
      {"community",
       [](const Request& r) {
         // Only the community differs from the request, so the reply still reaches its pending
         // request and fails the community check.
         Request other = r;
         other.community = "publix";
         return testing::response(other, {{kSysName, testing::ber_null()}});
       },
       "SNMP protocol error: CommunityMismatch"},
      {"request id",
       [](const Request& r) {
         Request other = r;
         other.id = r.id + 1;
         B reply = testing::response(other, {});
         return reply;
       },
       // Routed by id, this reply finds no request: the request times out.
       "SNMP timeout"},
      {"pdu", [](const Request& r) { return testing::response(r, {}, 0, 0, tag::kReport); },
       "SNMP protocol error: AsnWrongType"},
      {"oid",
       [](const Request& r) {
         // The OID's last byte, 0x86, has its continuation bit set and no byte follows. The OID
         // cannot decode, so the whole message is assembled by hand around it.
         B binding = testing::tlv(tag::kObjectIdentifier, {0x2B, 0x86});
         auto v = testing::ber_null();
         binding.insert(binding.end(), v.begin(), v.end());
         B list = testing::tlv(tag::kSequence, binding);
         // PDU body: request id, then error-status and error-index as two zero integers, then the
         // var-bind list.
         B body = testing::ber_integer(r.id);
         for (int i = 0; i < 2; ++i) {
           auto z = testing::ber_integer(0);
           body.insert(body.end(), z.begin(), z.end());
         }
         auto l = testing::tlv(tag::kSequence, list);
         body.insert(body.end(), l.begin(), l.end());
         // Message: version 1 (v2c), community "public", the Response PDU, all wrapped in one
         // outer sequence.
         B msg = testing::ber_integer(1);
         auto c = testing::ber_octets("public");
         msg.insert(msg.end(), c.begin(), c.end());
         auto p = testing::tlv(tag::kResponse, body);
         msg.insert(msg.end(), p.begin(), p.end());
         return testing::tlv(tag::kSequence, msg);
       },
       "SNMP protocol error: AsnParseError"},
  };
  for (const auto& c : cases) {
    // The lambda keeps c by reference. That holds because the agent is destroyed at the end of
    // each iteration, before c is.
    FakeAgent agent(rt_, [&c](const Request& req, Bytes) { return std::vector<Answer>{{c.reply(req)}}; });
    auto opts = options_for(agent);
    // A single attempt keeps the "request id" case, which can only time out, at about one second.
    opts.snmp_retry_count = 1;
    opts.snmp_timeout = 1;
    const std::vector<Oid> oids{kSysName};
    auto got = rt_.block_on(client_->get(opts, oids));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.want) << c.name;
  }
}

// Application-class tags are checked: 0x41 Counter32, 0x43 TimeTicks, 0x46 Counter64, 0x40
// IpAddress, 0x44 Opaque.
TEST_F(ClientTest, ValueConversion) {
  struct Case {
    B value;
    Value want;
  };
  // The five-byte Counter32 shows that a leading zero byte keeps the value unsigned: 00 FF FF FF
  // FF reads as 4294967295. The nine-byte Counter64 00 80 00... is 2^63, one past INT64_MAX, so it
  // becomes a Float. The Opaque value converts to Null.
  const std::vector<Case> cases = {
      {testing::ber_integer(-5), Value::from_i64(-5)},
      {{0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Value::from_i64(4294967295)},
      {{0x43, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, Value::from_i64(4294967295)},
      {{0x46, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Value::from_i64(INT64_MAX)},
      // Counter64 above the signed range: a Float, never a negative number.
      {{0x46, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Value::from_f64(18446744073709551615.0)},
      {{0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, Value::from_f64(9223372036854775808.0)},
      {{0x40, 0x04, 10, 0, 0, 1}, Value::from_string("10.0.0.1")},
      {testing::ber_oid({1, 3, 6, 1}), Value::from_string("1.3.6.1")},
      {testing::ber_octets("x"), Value::from_bytes("x")},
      {testing::tlv(tag::kSequence, testing::ber_integer(1)), Value::from_vec({Value::from_i64(1)})},
      {{0x44, 0x01, 0x00}, Value::null()},
  };
  // Values are compared through debug() text, so an Int and a Float holding the same number still
  // count as different.
  for (const auto& c : cases) {
    BerValueReader r(c.value);
    auto v = r.next_value();
    ASSERT_TRUE(v);
    EXPECT_EQ(snmp_value_to_value(*v).debug(), c.want.debug());
  }
  // Deep nesting reads as Null below 32 levels instead of recursing on.
  B deep = testing::ber_integer(1);
  // 200 levels of sequences around one integer. Conversion must return without recursing through
  // all of them.
  for (int i = 0; i < 200; ++i) deep = testing::tlv(tag::kSequence, deep);
  BerValueReader r(deep);
  // Only the outer kind is checked, because the outer levels stay arrays.
  EXPECT_EQ(snmp_value_to_value(*r.next_value()).kind(), Value::Kind::Array);
}

// Arcs that do not read as an unsigned 32-bit number are dropped instead of failing the parse.
// "x", "-1", 4294967296 (2^32) and " 3" all vanish, while a leading dot and '+' signs are
// accepted. A single arc and empty text give nullopt.
TEST(OidText, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<Oid> want;
  };
  for (const Case& c : {Case{"1.3.6.1.2.1.1.3.0", Oid{1, 3, 6, 1, 2, 1, 1, 3, 0}},
                        {".1.3.6", Oid{1, 3, 6}},
                        {"1.3.x.6", Oid{1, 3, 6}},
                        {"1.3.6.-1.5", Oid{1, 3, 6, 5}},
                        {"+1.+3", Oid{1, 3}},
                        {"4294967296.1.2", Oid{1, 2}},
                        {"0.0", Oid{0, 0}},
                        {"1. 3.4", Oid{1, 4}},
                        {"1", std::nullopt},
                        {"", std::nullopt}}) {
    EXPECT_EQ(parse_oid(c.text), c.want) << c.text;
  }
  // Formatting covers the full 32-bit arc range. An empty OID formats as empty text.
  EXPECT_EQ(format_oid(Oid{1, 3, 6, 4294967295u}), "1.3.6.4294967295");
  EXPECT_EQ(format_oid(Oid{}), "");
}

// 200000 draws stay within [100000000, 2147483646]. Both extremes must land within 10000000 of
// their bound, so the ids spread over the range rather than clustering.
TEST(RequestIds, StayInRange) {
  int32_t lo = INT32_MAX, hi = 0;
  for (int i = 0; i < 200000; ++i) {
    const int32_t id = next_request_id();
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  EXPECT_GE(lo, 100000000);
  EXPECT_LE(hi, 2147483646);
  EXPECT_LT(lo, 110000000);
  EXPECT_GT(hi, 2137483646);
}

// With the options_for defaults, the agent sees 3 datagrams, so the default retry count gives
// three attempts.
TEST_F(ClientTest, SilentAgentGetsEveryRetryAndLeavesNoPendingEntry) {
  FakeAgent agent(rt_, [](const Request&, Bytes) { return std::vector<Answer>{}; });
  auto opts = options_for(agent);
  // At 5 s each, three attempts would take 15 s. The run deadline below caps them.
  opts.snmp_timeout = 5;
  // A run deadline of 900 ms: the three attempts share it instead of the
  // first one waiting 5 s.
  opts.deadline = std::chrono::steady_clock::now() + 900ms;
  log::ScopedCapture capture(log::Level::Debug);
  const std::vector<Oid> oids{kSysName};
  const auto start = std::chrono::steady_clock::now();
  auto got = rt_.block_on(client_->get(opts, oids));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "SNMP timeout");
  // All three datagrams still go out, even though each attempt only waits for its share of the
  // deadline.
  EXPECT_EQ(agent.received(), 3u);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(capture.sink().count("SNMP req timed out", "snmp"), 3u);
  EXPECT_EQ(capture.sink().count("Aborting after 3 attempt(s): SNMP timeout", "snmp"), 1u);
  EXPECT_EQ(pending_after_settle(), 0u);
  // All attempts carried the same request id and bytes.
  const auto reqs = agent.requests();
  // Retries reuse the id. That is what lets a late reply to one attempt complete a later one (see
  // LateReplyIsTakenByTheNextAttempt).
  EXPECT_EQ(reqs[0].id, reqs[2].id);
}

// A retry count of 0 means no attempt at all. No datagram is sent, and the result is an immediate
// Timeout logged as "0 attempt(s)".
TEST_F(ClientTest, BackOffAndZeroRetries) {
  FakeAgent agent(rt_, [](const Request&, Bytes) { return std::vector<Answer>{}; });
  auto opts = options_for(agent);
  log::ScopedCapture capture(log::Level::Debug);
  opts.snmp_retry_count = 0;
  const std::vector<Oid> oids{kSysName};
  auto none = rt_.block_on(client_->get(opts, oids));
  EXPECT_EQ(none.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(agent.received(), 0u);
  EXPECT_EQ(capture.sink().count("Aborting after 0 attempt(s): SNMP timeout"), 1u);

  // Back-off: 1000 ms, then 2000 ms; cut short by the deadline here.
  opts.snmp_retry_count = 2;
  // The retry count is the number of attempts, as the "#1 of 2" and "#2 of 2" lines show. Back-off
  // doubles the 1 s time-out for the second attempt.
  opts.snmp_exponential_backoff = true;
  opts.deadline = std::chrono::steady_clock::now() + 10s;
  capture.sink().clear();
  auto slow = rt_.block_on(client_->get(opts, oids));
  EXPECT_EQ(slow.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(capture.sink().count("SNMP req attempt #1 of 2, timeout 1000 ms"), 1u);
  EXPECT_EQ(capture.sink().count("SNMP req attempt #2 of 2, timeout 2000 ms"), 1u);
}

// A short time-out that begins while a long one waits ends on its own time,
// and the long one still ends by its own.
TEST_F(ClientTest, ShortTimeOutBesideALongOneEndsOnTime) {
  // A 2 s single-attempt GET runs in the background. 100 ms later a GET with a 200 ms deadline
  // starts on the same client and must finish in under a second, without waiting behind the longer
  // timer.
  FakeAgent agent(rt_, [](const Request&, Bytes) { return std::vector<Answer>{}; });
  const std::vector<Oid> oids{kSysName};
  auto long_opts = options_for(agent);
  long_opts.snmp_timeout = 2;
  long_opts.snmp_retry_count = 1;
  std::atomic<bool> long_done{false};
  async::spawn(rt_.executor(),
               [](SnmpClient c, SnmpOptions o, std::vector<Oid> oids,
                  std::atomic<bool>* done) -> asio::awaitable<void> {
                 auto got = co_await c.get(o, oids);
                 if (!got && got.error().kind() == Error::Kind::Timeout) done->store(true);
               }(*client_, long_opts, oids, &long_done));
  std::this_thread::sleep_for(100ms);
  auto short_opts = options_for(agent);
  short_opts.snmp_retry_count = 1;
  short_opts.deadline = std::chrono::steady_clock::now() + 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = rt_.block_on(client_->get(short_opts, oids));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
  EXPECT_LT(took, 1000ms);
  // Waits up to 600 × 5 ms = 3 s, enough for the 2 s time-out of the long GET to end it.
  for (int i = 0; i < 600 && !long_done.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(long_done.load());
  EXPECT_EQ(pending_after_settle(), 0u);
}

// The request id is the same across attempts, so the answer to datagram 2 completes the GET. The
// agent then sees no third datagram.
TEST_F(ClientTest, LateReplyIsTakenByTheNextAttempt) {
  std::atomic<int> seen{0};
  FakeAgent agent(rt_, [&seen](const Request& req, Bytes) {
    // Answers only the second datagram, so the reply arrives during attempt 2.
    if (seen.fetch_add(1) == 1)
      return std::vector<Answer>{{testing::response(req, {{kSysName, testing::ber_integer(7)}})}};
    return std::vector<Answer>{};
  });
  auto opts = options_for(agent);
  opts.snmp_timeout = 1;
  const std::vector<Oid> oids{kSysName};
  auto got = rt_.block_on(client_->get(opts, oids));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ((*got)[0].value.as_i64(), 7);
  EXPECT_EQ(agent.received(), 2u);
}

// The true in the Answer makes the agent reply from another address. The client counts the reply
// as wrong-sender and keeps waiting until it times out.
TEST_F(ClientTest, ReplyFromAnotherAddressIsDropped) {
  FakeAgent agent(rt_, [](const Request& req, Bytes) {
    return std::vector<Answer>{{testing::response(req, {{kSysName, testing::ber_integer(1)}}), true}};
  });
  auto opts = options_for(agent);
  opts.snmp_retry_count = 1;
  const std::vector<Oid> oids{kSysName};
  auto got = rt_.block_on(client_->get(opts, oids));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(client_->stats().replies_wrong_sender, 1u);
  EXPECT_EQ(pending_after_settle(), 0u);
}

// Two waits register the same id 123456789 for one target, the second 50 ms after the first. The
// first wait ends with ChannelError. The silent agent leaves the second with no value within its
// 100 ms, and no entry remains pending.
TEST_F(ClientTest, SameIdTwiceEndsTheFirstWait) {
  FakeAgent agent(rt_, [](const Request&, Bytes) { return std::vector<Answer>{}; });
  const auto target = agent.endpoint();
  // 0x30 0x00 is an empty sequence. It only gives send_and_wait something to send.
  const std::vector<uint8_t> msg{0x30, 0x00};
  struct Both {
    static asio::awaitable<std::pair<Result<std::vector<uint8_t>>, bool>> run(SnmpClient c,
                                                                              asio::ip::udp::endpoint t,
                                                                              std::vector<uint8_t> m) {
      using namespace asio::experimental::awaitable_operators;
      auto first = c.send_and_wait(123456789, m, t);
      auto second = [](SnmpClient c2, asio::ip::udp::endpoint t2,
                       std::vector<uint8_t> m2) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        auto r = co_await async::with_timeout(100ms, c2.send_and_wait(123456789, m2, t2));
        co_return r.has_value();
      };
      // operator&& runs both awaitables at once and resumes only when both have finished.
      auto both = co_await (std::move(first) && second(c, t, m));
      co_return std::make_pair(std::get<0>(both), std::get<1>(both));
    }
  };
  auto [first, second_answered] = rt_.block_on(Both::run(*client_, target, msg));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::ChannelError);
  EXPECT_FALSE(second_answered);
  EXPECT_EQ(pending_after_settle(), 0u);
}

// With the fixture's 4 sockets and one datagram per GET, four GETs bring the round-robin index
// back to its start.
TEST_F(ClientTest, SocketsAreUsedInTurn) {
  FakeAgent agent(
      rt_, [](const Request& req, Bytes) { return std::vector<Answer>{{testing::response(req, {})}}; });
  const auto opts = options_for(agent);
  const std::vector<Oid> oids{kSysName};
  const std::size_t start = client_->next_socket();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt_.block_on(client_->get(opts, oids)));
  EXPECT_EQ(client_->next_socket(), start);
  EXPECT_EQ(client_->stats().datagrams_sent, 4u);
}

// Many requests through one socket: their replies arrive together and are
// read in one go, and each still reaches its own request.
TEST_F(ClientTest, RepliesThatArriveTogetherEachReachTheirRequest) {
  // The agent puts the request id in the value. A reply handed to the wrong request therefore
  // fails the client's request-id check.
  FakeAgent agent(rt_, [](const Request& req, Bytes) {
    return std::vector<Answer>{{testing::response(req, {{kSysName, testing::ber_integer(req.id)}})}};
  });
  // A single socket makes all 300 replies queue on one socket, so they are read together.
  auto one = SnmpClient::create(rt_.executor(), 1);
  ASSERT_TRUE(one);
  const auto opts = options_for(agent);
  constexpr int kRequests = 300;
  const std::vector<Oid> oids{kSysName};
  std::atomic<int> right{0};
  std::atomic<int> left{kRequests};
  for (int i = 0; i < kRequests; ++i) {
    async::spawn(rt_.executor(),
                 [](SnmpClient c, SnmpOptions o, std::vector<Oid> oids, std::atomic<int>* right,
                    std::atomic<int>* left) -> asio::awaitable<void> {
                   // The reply's request id is checked against the request's,
                   // so a reply handed to another request fails here.
                   auto got = co_await c.get(o, oids);
                   if (got && got->size() == 1) right->fetch_add(1);
                   left->fetch_sub(1);
                 }(*one, opts, oids, &right, &left));
  }
  // Waits up to 2000 × 5 ms = 10 s for every coroutine to count down.
  for (int i = 0; i < 2000 && left.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(left.load(), 0);
  EXPECT_EQ(right.load(), kRequests);
  const auto stats = one->stats();
  // Each reply must reach a pending request: 300 delivered, none unmatched, none left pending.
  EXPECT_EQ(stats.replies_delivered, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(stats.replies_unmatched, 0u);
  EXPECT_EQ(stats.pending, 0u);
  one->close();
}

TEST_F(ClientTest, Ipv6Target) {
  // Skipped when the client has no IPv6 socket to send from.
  if (client_->ipv6_sockets() == 0) GTEST_SKIP() << "no IPv6 here";
  FakeAgent agent(
      rt_,
      [](const Request& req, Bytes) {
        return std::vector<Answer>{{testing::response(req, {{kSysName, testing::ber_integer(6)}})}};
      },
      true);
  const auto opts = options_for(agent);
  const std::vector<Oid> oids{kSysName};
  auto got = rt_.block_on(client_->get(opts, oids));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ((*got)[0].value.as_i64(), 6);
}

// Each call here is refused before anything is sent, which agent.received() == 0 confirms at the
// end.
TEST_F(ClientTest, BulkV3AndRefusedV3SendNothing) {
  FakeAgent agent(rt_, [](const Request&, Bytes) { return std::vector<Answer>{}; });
  auto opts = options_for(agent, SnmpVersion::V3);
  const std::vector<Oid> oids{kSysName};
  EXPECT_EQ(rt_.block_on(client_->get_bulk(opts, oids, 0, 10)).error().kind(),
            Error::Kind::OperationNotSupportedForV3);
  // GET and both walks take the v3 path, which refuses a privacy level
  // without a privacy pass phrase before sending.
  opts.snmp_security_level = SecurityLevel::AuthPriv;
  // Only the authentication phrase is set, so AuthPriv lacks its privacy phrase.
  opts.snmp_auth_password = Text("auth-phrase");
  EXPECT_EQ(rt_.block_on(client_->walk(opts, kSysName)).error().kind(), Error::Kind::SecurityError);
  EXPECT_EQ(rt_.block_on(client_->bulk_walk(opts, kSysName)).error().kind(), Error::Kind::SecurityError);
  EXPECT_EQ(rt_.block_on(client_->get(opts, oids)).error().kind(), Error::Kind::SecurityError);
  EXPECT_EQ(agent.received(), 0u);
}

// --- Walks ----------------------------------------------------------------------

Oid row(uint32_t i) {
  // Example: row(3) is 1.3.6.1.2.1.2.2.1.2.3.
  Oid o = kIfDescr;
  o.push_back(i);
  return o;
}

// A table of `rows` rows under ifDescr, then sysName-like OIDs after it.
std::vector<Binding> table_after(const Oid& from, uint32_t rows, std::size_t count) {
  // Acts like GETNEXT/GETBULK over a table: it returns up to count bindings that sort after from.
  // The candidates are rows 1..rows, then one OID in the next column. Example: from row(10), rows
  // 25, count 10 gives rows 11..20. From row(2) with rows 2 and count 1 it gives only the
  // next-column OID.
  std::vector<Binding> out;
  for (uint32_t i = 1; i <= rows + 1 && out.size() < count; ++i) {
    Oid o = i <= rows ? row(i) : Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 3, 1};
    if (o > from) out.push_back({o, testing::ber_octets("if" + std::to_string(i))});
  }
  return out;
}

TEST_F(ClientTest, BulkWalkReadsTheSubtree) {
  FakeAgent agent(rt_, [](const Request& req, Bytes) {
    // max_repetitions is passed as count, so each step returns as many bindings as the request
    // asked for.
    return std::vector<Answer>{{testing::response(req, table_after(req.oids[0], 25, req.max_repetitions))}};
  });
  auto opts = options_for(agent);
  // Three steps: from ifDescr rows 1-10, from row(10) rows 11-20, from row(20) rows 21-25 plus the
  // next-column OID. That OID leaves the subtree and ends the walk.
  opts.snmp_max_bulk_items = 0;  // read as the default 10, not as "nothing"
  auto got = rt_.block_on(client_->bulk_walk(opts, kIfDescr));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 25u);
  EXPECT_EQ(got->back().oid, row(25));
  const auto reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 3u);  // 10 + 10 + 5 (and the first OID past the table)
  EXPECT_EQ(reqs[0].pdu, PduTag::GetBulkRequest);
  EXPECT_EQ(reqs[0].max_repetitions, 10u);
  EXPECT_EQ(reqs[0].non_repeaters, 0u);
  EXPECT_EQ(reqs[1].oids[0], row(10));

  // A non-zero setting is sent unchanged as max_repetitions.
  opts.snmp_max_bulk_items = 25;
  ASSERT_TRUE(rt_.block_on(client_->bulk_walk(opts, kIfDescr)));
  EXPECT_EQ(agent.requests().back().max_repetitions, 25u);
}

// Ways a walk ends early: each answer script, and the pairs kept.
TEST_F(ClientTest, WalkEnds) {
  // Each case sets the version, GETNEXT or GETBULK, a script that answers every request, and how
  // many pairs the walk must return without error.
  struct Case {
    const char* name;
    SnmpVersion version;
    bool bulk;
    std::function<std::vector<Answer>(const Request&)> script;
    std::size_t want;
  };
  // Wraps the bindings in one response, with an optional error-status.
  auto ok = [](const Request& r, std::vector<Binding> b, uint32_t status = 0) {
    return std::vector<Answer>{{testing::response(r, std::move(b), status)}};
  };
  const std::vector<Case> cases = {
      {"v1 noSuchName at the end", SnmpVersion::V1, false,
       [&](const Request& r) {
         // Step 1 gets row 1 and step 2 row 2. Step 3 asks from row(2), is answered noSuchName,
         // and the walk ends with 2 pairs instead of failing.
         if (r.oids[0] == row(2)) return ok(r, {{row(2), testing::ber_null()}}, kNoSuchName);
         return ok(r, table_after(r.oids[0], 2, 1));
       },
       2},
      {"repeating OID", SnmpVersion::V1, false,
       [&](const Request& r) {
         // Every step returns row 1. The second step sees no progress past the OID it asked from,
         // so only one pair is kept.
         return ok(r, {{row(1), testing::ber_integer(1)}});
       },
       1},
      {"going backwards", SnmpVersion::V2c, true,
       [&](const Request& r) {
         // row 3 is kept. row 2 sorts before it, so the walk stops there.
         return ok(r, {{row(3), testing::ber_integer(1)}, {row(2), testing::ber_integer(1)}});
       },
       1},
      {"endOfMibView", SnmpVersion::V2c, true,
       [&](const Request& r) {
         // {0x82, 0x00} is the SNMPv2 endOfMibView exception. The walk keeps the two rows before
         // it.
         return ok(
             r,
             {{row(1), testing::ber_integer(1)}, {row(2), testing::ber_integer(1)}, {row(3), {0x82, 0x00}}});
       },
       2},
      {"leaves the subtree", SnmpVersion::V2c, true,
       [&](const Request& r) {
         // The second OID lies in the next column, outside kIfDescr, so it is not kept.
         return ok(r, {{row(1), testing::ber_integer(1)},
                       {Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 3, 1}, testing::ber_integer(1)}});
       },
       1},
      {"nothing readable", SnmpVersion::V2c, false,
       [&](const Request& r) {
         // A GETNEXT walk whose first answer is endOfMibView returns an empty result, not an
         // error.
         return ok(r, {{row(1), {0x82, 0x00}}});
       },
       0},
  };
  for (const auto& c : cases) {
    FakeAgent agent(rt_, [&c](const Request& r, Bytes) { return c.script(r); });
    const auto opts = options_for(agent, c.version);
    auto got = rt_.block_on(c.bulk ? client_->bulk_walk(opts, kIfDescr) : client_->walk(opts, kIfDescr));
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->size(), c.want) << c.name;
    // At most three datagrams per case, so each ending is seen on the step that shows it.
    EXPECT_LE(agent.received(), 3u) << c.name;
  }
}

// A peer that answers every step with OIDs that keep increasing and large
// values: each walk ends at its limit with a clear error instead of keeping
// every var-bind until the deadline, and the process's peak memory stays
// near that limit.
TEST_F(ClientTest, AFloodingPeerEndsTheWalkAtItsLimit) {
  FakeAgent agent(rt_, [](const Request& r, Bytes) {
    // The agent continues after the last arc of the asked OID, or from 0 at the column root. Every
    // answer is therefore new and increasing, and the walk never stops on its own.
    const uint32_t from = r.oids.at(0).size() > kIfDescr.size() ? r.oids[0].back() : 0;
    // One 30000-byte value per GETNEXT, ten of 6000 bytes per GETBULK.
    const bool bulk = r.pdu == PduTag::GetBulkRequest;
    const B value = testing::ber_octets(std::string(bulk ? 6000 : 30000, 'v'));
    std::vector<Binding> bindings;
    for (uint32_t i = 1; i <= (bulk ? r.max_repetitions : 1); ++i) bindings.push_back({row(from + i), value});
    return std::vector<Answer>{{testing::response(r, bindings)}};
  });
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "GETBULK" : "GETNEXT");
    // GETNEXT is walked with v1 and GETBULK with v2c.
    const auto opts = options_for(agent, bulk ? SnmpVersion::V2c : SnmpVersion::V1);
    const std::size_t asked_before = agent.received();
    va::testing::PeakMemory meter;
    auto got = rt_.block_on(bulk ? client_->bulk_walk(opts, kIfDescr) : client_->walk(opts, kIfDescr));
    const auto growth = meter.growth_bytes();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::WalkTooLarge);
    EXPECT_EQ(got.error().display(), "SNMP walk exceeds the limit of 16777216 bytes");
    // The walk went on until the limit, not further.
    const std::size_t steps = agent.received() - asked_before;
    const std::size_t per_step = bulk ? 60000 : 30000;
    // 16777216 / 30000 ≈ 559 steps for GETNEXT. 16777216 / 60000 ≈ 279 for GETBULK, whose ten
    // bindings per step follow the default max_repetitions. The ±10 margin absorbs the per-entry
    // overhead counted besides the value bytes.
    EXPECT_GE(steps, kWalkLimit / per_step - 10);
    EXPECT_LE(steps, kWalkLimit / per_step + 10);
    ASSERT_TRUE(growth);
    // Printed for information only; the assertions that follow do the checking.
    std::printf("walk flood (%s): %zu steps, peak grew by %.1f MiB\n", bulk ? "GETBULK" : "GETNEXT", steps,
                static_cast<double>(*growth) / (1 << 20));
    // The 16 MiB kept, the vector's spare room and the datagrams in flight.
    EXPECT_LT(*growth, 28l << 20);
  }
}

TEST(WalkResults, CountWhatEachEntryHolds) {
  // The budget fits exactly the first two entries, assuming each costs sizeof(VarBind), 4 bytes
  // per arc and its string's bytes: two 3-arc entries plus the 10 characters. The integer adds
  // nothing. The third entry then has no room left.
  WalkResult walk(sizeof(VarBind) * 2 + 3 * 4 * 2 + 10);
  EXPECT_TRUE(walk.add(VarBind{Oid{1, 3, 6}, Value::from_string("0123456789")}));
  EXPECT_TRUE(walk.add(VarBind{Oid{1, 3, 7}, Value::from_i64(1)}));
  auto over = walk.add(VarBind{Oid{1, 3, 8}, Value::null()});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Error::Kind::WalkTooLarge);
  // Entries kept before the refusal stay in the result.
  EXPECT_EQ(std::move(walk).take().size(), 2u);
  // A nested value counts its elements.
  WalkResult nested(sizeof(VarBind) + 2 * 4 + 100);
  Array items(4, Value::from_string(std::string(40, 'x')));
  EXPECT_FALSE(nested.add(VarBind{Oid{1, 3}, Value::from_vec(std::move(items))}));
  // With a charge, each entry is charged before it is kept; a refusal fails
  // as the limit does and charges nothing.
  struct OneEntryRoom final : GrowthCharge {
    std::size_t room = 0;
    std::size_t taken = 0;
    bool add(std::size_t bytes) noexcept override {
      // taken never exceeds room, so room - taken cannot wrap around.
      if (bytes > room - taken) return false;
      taken += bytes;
      return true;
    }
  };
  auto charge = std::make_shared<OneEntryRoom>();
  const VarBind first{Oid{1, 3, 6}, Value::from_string("0123456789")};
  // One byte of spare room: the first entry fits, and the second, whose cost is more than 1, does
  // not.
  charge->room = WalkResult::cost(first) + 1;
  WalkResult charged(kWalkLimit, charge);
  EXPECT_TRUE(charged.add(first));
  auto refused = charged.add(VarBind{Oid{1, 3, 7}, Value::from_i64(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::WalkTooLarge);
  // The refused entry left taken at the first entry's cost.
  EXPECT_EQ(charge->taken, WalkResult::cost(first));
  EXPECT_EQ(std::move(charged).take().size(), 1u);
}

TEST_F(ClientTest, WalkFailsWholeOnAFailedStep) {
  std::atomic<int> n{0};
  // The first two steps are answered and every later datagram is ignored. The walk has pairs in
  // hand when its third step times out.
  FakeAgent agent(rt_, [&n](const Request& r, Bytes) {
    if (n.fetch_add(1) >= 2) return std::vector<Answer>{};
    return std::vector<Answer>{{testing::response(r, table_after(r.oids[0], 5, 1))}};
  });
  auto opts = options_for(agent, SnmpVersion::V1);
  opts.snmp_retry_count = 1;
  auto got = rt_.block_on(client_->walk(opts, kIfDescr));
  ASSERT_FALSE(got);
  // The kept pairs are dropped, and the walk returns only the step's error.
  EXPECT_EQ(got.error().display(), "SNMP timeout");
}

}  // namespace
}  // namespace va::snmp
