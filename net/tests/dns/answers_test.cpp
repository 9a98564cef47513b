// A reply's answer to one question: only the type asked, owned by the name
// asked or the end of its CNAME chain as the section is read in order (in
// any case, through compression pointers), the smallest TTL of what was
// used, and messages that are cut short, loop or lie about their lengths
// refused without reading past them.
#include "net/src/dns/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tests/dns/dns_message_builder.hpp"

namespace va::net::dns {
namespace {

using test::pointer;
using test::question_for;
using test::Reply;
using test::wire;

const std::string kA1("\x0a\x00\x00\x01", 4);
const std::string kA2("\x0a\x00\x00\x02", 4);
const std::string kV6(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01");

std::vector<std::string> texts(const Answer& answer) {
  std::vector<std::string> out;
  for (const auto& a : answer.addresses) out.push_back(a.to_string());
  return out;
}

TEST(DnsAnswers, OnlyTheTypeAskedOfTheNameAsked) {
  const auto qa = question_for("host.test", kTypeA);
  Reply mixed(qa);
  mixed.a("host.test", kA1, 300)
      .aaaa("host.test", kV6, 10)                 // another type: never an address, its TTL not counted
      .a("other.test", kA2, 5)                    // another owner
      .raw(wire("host.test"), kTypeA, 7, kA2, 3)  // another class
      .a("HOST.Test", kA2, 200);
  auto answer = read_answer(mixed.str(), qa);
  ASSERT_TRUE(answer);
  EXPECT_EQ(texts(*answer), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(answer->ttl, 200u);
  EXPECT_EQ(answer->rcode, 0);

  // A records in the answer to AAAA (and the other way round) give nothing.
  const auto q6 = question_for("host.test", kTypeAaaa);
  Reply wrong(q6);
  wrong.a("host.test", kA1);
  answer = read_answer(wrong.str(), q6);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->addresses.empty());
  EXPECT_EQ(answer->ttl, 0u);
  Reply right(q6);
  right.a("host.test", kA1).aaaa("host.test", kV6);
  EXPECT_EQ(texts(*read_answer(right.str(), q6)), std::vector<std::string>{"2001:db8::1"});
  Reply wrong_v4(qa);
  wrong_v4.aaaa("host.test", kV6);
  EXPECT_TRUE(read_answer(wrong_v4.str(), qa)->addresses.empty());
}

TEST(DnsAnswers, CnameChains) {
  // The section read in its order (each case as the system's resolver reads
  // the same reply): a CNAME owned by the chain's end moves it; an address
  // counts when its owner is the end at that point.
  const auto q = question_for("www.test", kTypeA);
  struct Case {
    const char* what;
    Reply reply;
    std::vector<std::string> addresses;
    uint32_t ttl;
  };
  auto reply = [&q] { return Reply(q); };
  Case cases[] = {
      {"a chain", reply(), {"10.0.0.2"}, 30},
      {"an address before the CNAME that leads to its owner", reply(), {}, 0},
      {"the name's own address before its CNAME, and the end's", reply(), {"10.0.0.1", "10.0.0.2"}, 60},
      {"the name's own address after its CNAME", reply(), {"10.0.0.2"}, 60},
      {"a CNAME owned by no name of the chain", reply(), {}, 0},
      {"a loop", reply(), {}, 0},
      {"a dangling chain", reply(), {}, 0},
  };
  cases[0]
      .reply.cname("WWW.test", "mid.test", 90)
      .a("unrelated.test", kA1)
      .cname("mid.test", "edge.cdn.test", 30)
      .a("mid.test", kA1)  // no longer the end
      .a("Edge.CDN.test", kA2, 600);
  cases[1].reply.a("t.test", kA2).cname("www.test", "t.test");
  cases[2].reply.a("www.test", kA1, 60).cname("www.test", "t.test").a("t.test", kA2);
  cases[3].reply.cname("www.test", "t.test", 60).a("www.test", kA1).a("t.test", kA2);
  cases[4].reply.raw(wire("x.test"), 5, 60, wire("t.test")).a("t.test", kA2);
  cases[5].reply.cname("www.test", "b.test").cname("b.test", "www.test").a("b.test", kA1);
  cases[6].reply.cname("www.test", "nowhere.test").a("www.test", kA1);
  for (const auto& c : cases) {
    auto answer = read_answer(c.reply.str(), q);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(texts(*answer), c.addresses) << c.what;
    EXPECT_EQ(answer->ttl, c.ttl) << c.what;
  }
}

TEST(DnsAnswers, LongChains) {
  // Every link read once, however long the chain (the system's resolver
  // takes 2,000 links in one message too).
  const auto q = question_for("n0.t", kTypeA);
  for (int links : {1, 16, 17, 40, 2000}) {
    Reply r(q);
    for (int i = 0; i < links; ++i)
      r.cname("n" + std::to_string(i) + ".t", "n" + std::to_string(i + 1) + ".t");
    r.a("n" + std::to_string(links) + ".t", kA1);
    auto answer = read_answer(r.str(), q);
    ASSERT_TRUE(answer) << links;
    EXPECT_EQ(texts(*answer), std::vector<std::string>{"10.0.0.1"}) << links << " links";
  }
}

TEST(DnsAnswers, CompressedNames) {
  const auto q = question_for("host.test", kTypeA);
  // Owner and CNAME target through pointers, one of them to a pointer.
  Reply r(q);
  const std::string to_question = pointer(Reply::kQuestionName);
  r.raw(to_question, 5, 60,
        "\x05"
        "alias" +
            pointer(Reply::kQuestionName + 5));  // alias.test
  const auto alias_at = static_cast<uint16_t>(r.str().size() - 8);
  r.raw(pointer(alias_at), kTypeA, 60, kA1);
  auto answer = read_answer(r.str(), q);
  ASSERT_TRUE(answer);
  EXPECT_EQ(texts(*answer), std::vector<std::string>{"10.0.0.1"});

  // A pointer to itself or forward, and a name cut short, make the message
  // misformatted.
  Reply self(q);
  const auto here = static_cast<uint16_t>(self.str().size());
  self.raw(pointer(here), kTypeA, 60, kA1);
  EXPECT_FALSE(read_answer(self.str(), q));
  Reply forward(q);
  forward.raw(pointer(static_cast<uint16_t>(forward.str().size() + 20)), kTypeA, 60, kA1);
  EXPECT_FALSE(read_answer(forward.str(), q));
  Reply cut(q);
  cut.a("host.test", kA1);
  cut.bytes().resize(cut.str().size() - 1);
  EXPECT_FALSE(read_answer(cut.str(), q));
  // Bytes after a CNAME's target are let be; a broken CNAME off the chain
  // makes the reply refused whole, as the system refuses it.
  Reply trailing(q);
  trailing.raw(wire("host.test"), 5, 60, wire("t.test") + std::string(2, '\0')).a("t.test", kA1);
  EXPECT_EQ(read_answer(trailing.str(), q)->addresses.size(), 1u);
  Reply broken(q);
  broken.a("host.test", kA1)
      .raw(wire("x.test"), 5, 60,
           "\x05"
           "abc");
  EXPECT_FALSE(read_answer(broken.str(), q));
  // A CNAME whose target runs past its own data.
  Reply spill(q);
  spill.raw(wire("host.test"), 5, 60,
            "\x05"
            "other");
  spill.bytes() += std::string("\x04test", 5) + '\0';
  EXPECT_FALSE(read_answer(spill.str(), q));
}

TEST(DnsAnswers, RecordsNotAddresses) {
  const auto q = question_for("host.test", kTypeA);
  // An A record of another length is passed over; the others are used.
  Reply r(q);
  r.a("host.test", std::string("\x0a\x00\x00\x03\x09", 5)).a("host.test", kA2).a("host.test", "\x01");
  auto answer = read_answer(r.str(), q);
  ASSERT_TRUE(answer);
  EXPECT_EQ(texts(*answer), std::vector<std::string>{"10.0.0.2"});
  // A TTL with its top bit set reads as 0.
  Reply odd_ttl(q);
  odd_ttl.a("host.test", kA1, 0x80000000u);
  EXPECT_EQ(read_answer(odd_ttl.str(), q)->ttl, 0u);
}

TEST(DnsAnswers, HeaderAndQuestion) {
  const auto q = question_for("host.test", kTypeA);
  Reply nx(q, 3);
  auto answer = read_answer(nx.str(), q);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rcode, 3);
  EXPECT_TRUE(answer->addresses.empty());

  // The question echoed in another case is the same question.
  Reply upper(q, 0, "HOST.TEST");
  upper.a("host.test", kA1);
  EXPECT_EQ(read_answer(upper.str(), q)->addresses.size(), 1u);

  Reply ok(q);
  ok.a("host.test", kA1);
  const std::string good = ok.str();
  struct Case {
    const char* what;
    std::string message;
  };
  std::vector<Case> refused = {
      {"another identifier", good},
      {"not a response", good},
      {"another name", Reply(question_for("other.test", kTypeA)).str()},
      {"two questions", good},
      {"cut in its header", good.substr(0, 11)},
      {"cut in its question", good.substr(0, 20)},
      {"empty", ""},
  };
  refused[0].message[1] ^= 1;
  refused[1].message[2] = 0x01;
  refused[2].message[0] = good[0];
  refused[2].message[1] = good[1];
  refused[3].message[5] = 2;
  for (const auto& c : refused) EXPECT_FALSE(read_answer(c.message, q)) << c.what;
  const auto q6 = question_for("host.test", kTypeAaaa);
  EXPECT_FALSE(read_answer(good, q6)) << "another type";
}

TEST(DnsAnswers, LargestMessages) {
  // 4,000 A records, most through a pointer to the question: 64 KB.
  const auto q = question_for("many.test", kTypeA);
  Reply r(q);
  for (int i = 0; i < 4000; ++i) {
    const std::string four{10, static_cast<char>(i >> 8), static_cast<char>(i & 0xFF), 1};
    r.raw(pointer(Reply::kQuestionName), kTypeA, 300 + i, four);
  }
  ASSERT_LE(r.str().size(), 65535u);
  auto answer = read_answer(r.str(), q);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->addresses.size(), 4000u);
  EXPECT_EQ(answer->addresses.back().to_string(), "10.15.159.1");
  EXPECT_EQ(answer->ttl, 300u);
  // A message past 64 KB is no message of UDP or TCP.
  r.bytes() += std::string(70000 - r.str().size(), '\0');
  EXPECT_FALSE(read_answer(r.str(), q));
}

}  // namespace
}  // namespace va::net::dns
