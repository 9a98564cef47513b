/*
 * Tests parse_address_range, parse_literal_address, display and is_loopback_address. Table cases
 * fix, for each accepted form, the first and last address yielded and the count, and check that
 * size() agrees with the walk; a second table fixes which error kind each malformed text gives.
 * Further tests cover whole address spaces, empty ranges, loopback detection and a seeded random
 * run. walk iterates a range lazily up to a cap, so ranges far too large to enumerate stay cheap.
 */
#include "net/src/addr/address_range.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace va::net {
namespace {

// Stops after limit addresses, so ::/0 can be sampled with limit 3.
std::vector<std::string> walk(const AddressRange& r, std::size_t limit = 1000) {
  std::vector<std::string> out;
  for (auto a : r) {
    if (out.size() == limit) break;
    out.push_back(a.to_string());
  }
  return out;
}

TEST(AddressRangeParse, FormsAndTheirAddresses) {
  struct Case {
    std::string text;
    std::string first;
    std::string last;
    std::size_t count;
  };
  // An IPv4 CIDR up to /30 loses its network and broadcast addresses (/24: 256 − 2 = 254), while
  // /31, /32 and IPv6 prefixes keep every address.
  const Case cases[] = {
      {"10.0.0.0/24", "10.0.0.1", "10.0.0.254", 254},
      {"10.0.0.77/24", "10.0.0.1", "10.0.0.254", 254},  // host bits ignored
      {"10.0.0.0/31", "10.0.0.0", "10.0.0.1", 2},
      {"10.0.0.7/32", "10.0.0.7", "10.0.0.7", 1},
      {"10.0.0.0/30", "10.0.0.1", "10.0.0.2", 2},
      {"2001:db8::/126", "2001:db8::", "2001:db8::3", 4},
      {"2001:db8::5/128", "2001:db8::5", "2001:db8::5", 1},
      {"  10.0.0.1 - 10.0.0.3 ", "10.0.0.1", "10.0.0.3", 3},
      {"2001:db8::1-2001:db8::2", "2001:db8::1", "2001:db8::2", 2},
      {"255.255.255.254-255.255.255.255", "255.255.255.254", "255.255.255.255", 2},
      {" 10.0.1.7\t", "10.0.1.7", "10.0.1.7", 1},
      {"::1", "::1", "::1", 1},
  };
  for (const auto& c : cases) {
    auto r = parse_address_range(c.text);
    ASSERT_TRUE(r) << c.text;
    auto all = walk(*r);
    ASSERT_EQ(all.size(), c.count) << c.text;
    EXPECT_EQ(all.front(), c.first) << c.text;
    EXPECT_EQ(all.back(), c.last) << c.text;
    // size() must match the walked count for every form.
    EXPECT_EQ(static_cast<std::size_t>(r->size()), c.count) << c.text;
  }
}

TEST(AddressRangeParse, WholeSpacesStopAtTheTopWithoutWrapping) {
  auto v4 = parse_address_range("0.0.0.0/0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->start().to_string(), "0.0.0.1");
  EXPECT_EQ(v4->end_address().to_string(), "255.255.255.254");
  EXPECT_EQ(static_cast<uint64_t>(v4->size()), 4294967294u);

  auto top =
      parse_address_range("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  ASSERT_TRUE(top);
  // The walk ends at the all-ones address after two steps instead of wrapping back to ::.
  EXPECT_EQ(walk(*top).size(), 2u);

  // The whole IPv6 space: its size saturates and the walk yields lazily.
  auto all6 = parse_address_range("::/0");
  ASSERT_TRUE(all6);
  EXPECT_EQ(all6->size(), ~AddressNumber{0});
  auto first = walk(*all6, 3);
  // Unlike IPv4's /0, the IPv6 walk starts at :: itself.
  EXPECT_EQ(first, (std::vector<std::string>{"::", "::1", "::2"}));
}

TEST(AddressRangeParse, FirstAboveLastIsEmpty) {
  auto r = parse_address_range("10.0.0.9-10.0.0.1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(walk(*r).empty());
  // A reversed range is accepted but empty, not an error.
  EXPECT_EQ(r->size(), 0);
}

TEST(AddressRangeParse, Errors) {
  struct Case {
    std::string text;
    AddressRangeError error;
  };
  // The error kind follows the text's form: a '/' gives InvalidCidr even when a '-' is present
  // too, a '-' alone gives InvalidRange, anything else InvalidAddress.
  const Case cases[] = {
      {"10.0.0.1-10.0.0.2-10.0.0.3", AddressRangeError::InvalidRange},
      {"10.0.0.1-2001:db8::1", AddressRangeError::InvalidRange},
      {"-", AddressRangeError::InvalidRange},
      {"my-printer", AddressRangeError::InvalidRange},
      {"10.0.0.0/33", AddressRangeError::InvalidCidr},
      {"/", AddressRangeError::InvalidCidr},
      {"10.0.0.0/24-10.0.1.0", AddressRangeError::InvalidCidr},
      {"2001:db8::/129", AddressRangeError::InvalidCidr},
      {"10.0.0.0/", AddressRangeError::InvalidCidr},
      {"10.0.0.256", AddressRangeError::InvalidAddress},
      {"printer", AddressRangeError::InvalidAddress},
      {"", AddressRangeError::InvalidAddress},
      // Nothing after a null byte is ignored.
      {std::string("::1\0", 4), AddressRangeError::InvalidAddress},
      {std::string("127.0.0.1\0junk", 14), AddressRangeError::InvalidAddress},
      {std::string("10.0.0.1\0-10.0.0.2", 19), AddressRangeError::InvalidRange},
      {std::string("10.0.0.0\0/24", 13), AddressRangeError::InvalidCidr},
  };
  for (const auto& c : cases) {
    auto r = parse_address_range(c.text);
    ASSERT_FALSE(r) << c.text;
    // Every text a range rejects is also rejected as a single literal address.
    EXPECT_FALSE(parse_literal_address(c.text)) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(display(AddressRangeError::InvalidCidr),
            "invalid network address range specification in CIDR format");
  EXPECT_EQ(display(AddressRangeError::InvalidRange), "invalid network address range specification");
  EXPECT_EQ(display(AddressRangeError::InvalidAddress), "invalid network address");
}

TEST(Loopback, Ipv4NetworkAndIpv6One) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.255.255.255", true},   {"128.0.0.1", false}, {"126.255.255.255", false},
      {"::1", true},       {"::ffff:127.0.0.1", false}, {"::2", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_address(*parse_literal_address(c.text)), c.loopback) << c.text;
  }
}

TEST(AddressRangeParse, RandomTextsParseOrFailCleanly) {
  // Texts from the characters that matter: every parse either fails with a
  // member of the error or gives a range whose walk agrees with its size.
  const std::string alphabet = "0123456789abcdef.:-/ \t";
  // The fixed seed gives the same 100000 texts on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 40);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += alphabet[pick(rng)];
    auto r = parse_address_range(text);
    if (!r) continue;
    // Small ranges are walked whole; larger ones only have to yield their first 8 addresses.
    if (r->size() <= 8) {
      EXPECT_EQ(walk(*r).size(), static_cast<std::size_t>(r->size())) << text;
    } else {
      EXPECT_EQ(walk(*r, 8).size(), 8u) << text;
    }
  }
}

}  // namespace
}  // namespace va::net
