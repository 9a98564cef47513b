// The DNS query of a ping and the check of its reply: names made wire labels
// (internationalised ones included), the message bytes, and replies that are
// truncated, looping or random judged without reading past their end.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"

namespace va::net::dns {
namespace {

TEST(DnsQuery, NamesAndMessage) {
  EXPECT_EQ(*wire_name("ab.c"), std::string("\x02"
                                            "ab\x01"
                                            "c\x00",
                                            6));
  EXPECT_EQ(*wire_name("ab.c."), *wire_name("ab.c"));
  EXPECT_EQ(*wire_name("."), std::string(1, '\0'));
  EXPECT_EQ(*wire_name("b\xC3\xBC"
                       "cher.test"),
            std::string("\x0Dxn--bcher-kva\x04test\x00", 20));
  // A null byte is part of its label, not the end of the name.
  EXPECT_EQ(*wire_name(std::string("a\0b.c", 5)), std::string("\x03"
                                                              "a\0b\x01"
                                                              "c\x00",
                                                              7));
  EXPECT_EQ(wire_name(std::string("b\xC3\xBC\0x", 5)).error(), "Malformed label: not ASCII");
  EXPECT_EQ(wire_name(std::string(64, 'a')).error(), "Label bytes exceed 63: 64");
  EXPECT_TRUE(wire_name(std::string(63, 'a')));
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_EQ(wire_name(long_name).error(), "Domain name exceeds 255 bytes: 306");
  EXPECT_EQ(dns_query(0x1234, *wire_name("a")),
            std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
                        "a\x00\x00\x01\x00\x01",
                        19));
}

// The resolver's queries: the bytes, and each read back as the question it
// asks (the name lower-cased for comparison) and answered by its own reply.
TEST(DnsQuery, ResolverQueries) {
  EXPECT_EQ(write_query(0xBEEF, *wire_name("a"), kTypeAaaa),
            std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
                        "a\x00\x00\x1C\x00\x01",
                        19));
  EXPECT_EQ(write_query(7, *wire_name("ab.c"), kTypeA), dns_query(7, *wire_name("ab.c")));
  const std::string query = write_query(0x0102, *wire_name("Device.TEST"), kTypeA);
  auto question = read_query(query);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->id, 0x0102);
  EXPECT_EQ(question->type, kTypeA);
  EXPECT_EQ(question->qclass, 1);
  EXPECT_EQ(question->name, *wire_name("device.test"));
  EXPECT_EQ(read_reply(empty_reply(query, kRcodeNoError), *question), ReplyKind::Answer);
  auto other_type = *question;
  other_type.type = kTypeAaaa;
  EXPECT_EQ(read_reply(empty_reply(query, kRcodeNoError), other_type), ReplyKind::Unrelated);
}

TEST(DnsQuery, AsciiNames) {
  struct Case {
    std::string name;
    std::optional<std::string> ascii;
  };
  const Case cases[] = {
      {"b\xC3\xBC"
       "cher.test",
       "xn--bcher-kva.test"},
      {"b\xC3\xBC"
       "cher.test.",
       "xn--bcher-kva.test."},
      // ASCII names as they are: no case folding, underscores kept.
      {"PRINTER.corp", "PRINTER.corp"},
      {"_sip._udp.test", "_sip._udp.test"},
      {"", ""},
      {"\xFF.test", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ascii = ascii_name(c.name);
    ASSERT_EQ(ascii.has_value(), c.ascii.has_value()) << c.name;
    if (ascii) {
      EXPECT_EQ(*ascii, *c.ascii) << c.name;
    }
  }
}

// Names as the C library writes a question: escapes are the bytes they
// stand for, one each.
TEST(DnsQuery, WrittenNames) {
  struct Case {
    std::string name;
    std::optional<std::string> wire;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"ab.test",
       "\x02"
       "ab\x04"
       "test\0"s},
      {"ab.test.",
       "\x02"
       "ab\x04"
       "test\0"s},
      {"\\097b.test",
       "\x02"
       "ab\x04"
       "test\0"s},
      {"a\\.b.test",
       "\x03"
       "a.b\x04"
       "test\0"s},  // an escaped dot is in its label
      {"a\\\\b",
       "\x03"
       "a\\b\0"s},
      {"\\000x", "\x02\0x\0"s},
      {".", "\0"s},
      {std::string(63, 'a') + "\\098", std::nullopt},  // 64 bytes once read
      {"a\\25", std::nullopt},
      {"a\\256", std::nullopt},
      {"a\\", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.b..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto wire = written_wire_name(c.name);
    ASSERT_EQ(wire.has_value(), c.wire.has_value()) << c.name;
    if (wire) {
      EXPECT_EQ(*wire, *c.wire) << c.name;
    }
  }
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
  // Four labels of 62 bytes: 253 bytes on the wire; one label more of 1
  // byte is 255, of 2 is 256.
  EXPECT_TRUE(written_wire_name(long_name + "b"));
  EXPECT_EQ(written_wire_name(long_name + "bb").error(), "Domain name exceeds 255 bytes: 256");
}

std::string reply(uint16_t id) {
  std::string q = dns_query(id, *wire_name("a.test"));
  q[2] = '\x81';
  q[3] = '\x80';
  q[7] = 1;  // one answer, its name a pointer to the question's
  return q + std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
}

TEST(DnsQuery, ReplyCheck) {
  EXPECT_TRUE(is_reply_to(reply(7), 7));
  EXPECT_FALSE(is_reply_to(reply(7), 8));
  std::string query = dns_query(7, *wire_name("a.test"));
  EXPECT_FALSE(is_reply_to(query, 7));  // not a response
  const std::string r = reply(7);
  for (std::size_t n = 0; n < r.size(); ++n) EXPECT_FALSE(is_reply_to(r.substr(0, n), 7)) << n;
  // A pointer to itself, or forwards, never ends a name.
  std::string loop = r;
  loop[loop.size() - 16 + 1] = static_cast<char>(loop.size() - 16);
  EXPECT_FALSE(is_reply_to(loop, 7));
}

TEST(DnsQuery, RandomRepliesAreJudgedSafely) {
  std::mt19937 rng(53);
  const std::string base = reply(7);
  for (int round = 0; round < 20000; ++round) {
    std::string m = base;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) m[rng() % m.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) m.resize(rng() % m.size());
    (void)is_reply_to(m, 7);
  }
  std::string big(65535, '\xC0');
  big[2] = '\x80';
  big[5] = '\xFF';
  EXPECT_FALSE(is_reply_to(big, 0xC0C0));
}

}  // namespace
}  // namespace va::net::dns
