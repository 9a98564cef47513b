// Addresses in the order getaddrinfo gives them, with sources given by the
// test (each order here was first seen from `getent ahosts` on a hosts file
// listing the addresses, in a network namespace with those sources).
#include "net/src/dns/address_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace va::net::dns {
namespace {

using List = std::vector<std::string>;

// Parses each text into an asio address, keeping the list's order; make_address throws on any text
// it cannot read, so every text in a case must be a valid literal.
std::vector<asio::ip::address> parse(const List& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// Parses the texts, lets order_addresses reorder them in place with the given source function,
// then writes them back with to_string, so expected lists must be spelt the way to_string writes
// them.
List order(const List& texts, SourcesOf sources_of) {
  auto addresses = parse(texts);
  order_addresses(addresses, sources_of);
  List out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// Only the loopback interface: 127.0.0.1/8 and ::1/128.
std::vector<std::optional<Source>> loopback_only(const std::vector<asio::ip::address>& destinations) {
  // Holds one entry per destination, at the same index; an empty entry means the destination has
  // no source at all.
  std::vector<std::optional<Source>> out;
  for (const auto& d : destinations) {
    if (d.is_v4() && d.to_v4().to_bytes()[0] == 127) {
      out.push_back(Source{asio::ip::make_address("127.0.0.1"), 8});
    } else if (d.is_v6() && d.to_v6().is_loopback()) {
      out.push_back(Source{asio::ip::make_address("::1"), 128});
    } else {
      // Every other destination has no source here, including v4-mapped and link-local ones.
      out.emplace_back();
    }
  }
  return out;
}

// An interface with 10.1.2.3/24 and 2001:db8:1::3/64 and default routes of
// both families through it, besides the loopback.
std::vector<std::optional<Source>> one_interface(const std::vector<asio::ip::address>& destinations) {
  std::vector<std::optional<Source>> out;
  for (const auto& d : destinations) {
    // A v4-mapped IPv6 destination is judged by its IPv4 address, but its source is given back as
    // mapped IPv6 below, so a source never leaves its destination's family.
    const bool mapped = d.is_v6() && d.to_v6().is_v4_mapped();
    // For plain IPv6 destinations this is the unspecified IPv4 address, which the IPv4 branch
    // never reads.
    const auto v4 = d.is_v4() ? d.to_v4()
                    : mapped  ? asio::ip::make_address_v4(asio::ip::v4_mapped, d.to_v6())
                              : asio::ip::address_v4();
    if (d.is_v4() || mapped) {
      if (v4 == asio::ip::address_v4::broadcast()) {
        out.emplace_back();  // no route without SO_BROADCAST
        continue;
      }
      const bool local = v4.to_bytes()[0] == 127 || v4.is_unspecified();
      const auto source =
          local ? asio::ip::make_address_v4("127.0.0.1") : asio::ip::make_address_v4("10.1.2.3");
      const asio::ip::address as =
          mapped ? asio::ip::address(asio::ip::make_address_v6(asio::ip::v4_mapped, source))
                 : asio::ip::address(source);
      out.push_back(Source{as, static_cast<uint8_t>(local ? 8 : 24)});
    } else if (d.to_v6().is_loopback() || d.to_v6().is_unspecified()) {
      out.push_back(Source{asio::ip::make_address("::1"), 128});
    } else if (d.to_v6().is_link_local()) {
      out.emplace_back();  // no link-local address of its own yet
    } else {
      out.push_back(Source{asio::ip::make_address("2001:db8:1::3"), 64});
    }
  }
  return out;
}

// The same interface with 10.1.2.3/8.
std::vector<std::optional<Source>> wide_subnet(const std::vector<asio::ip::address>& destinations) {
  auto out = one_interface(destinations);
  for (auto& s : out) {
    if (s && s->address.is_v4() && s->prefix_length == 24) s->prefix_length = 8;
  }
  return out;
}

// The same interface whose IPv6 address is deprecated, and a home address
// 2001:db8:3::3/64 on another.
std::vector<std::optional<Source>> deprecated_and_home(const std::vector<asio::ip::address>& destinations) {
  auto out = one_interface(destinations);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Entries without a source, IPv4 destinations and the IPv6 loopback are left as one_interface
    // gave them.
    if (!out[i] || !destinations[i].is_v6() || destinations[i].to_v6().is_loopback()) continue;
    const auto bytes = destinations[i].to_v6().to_bytes();
    // Bytes 4 and 5 hold the third 16-bit group, so a destination such as 2001:db8:3::1 takes the
    // home address instead. Mapped destinations have zeros there and never match.
    if (bytes[4] == 0 && bytes[5] == 3) {
      out[i] = Source{.address = asio::ip::make_address("2001:db8:3::3"), .prefix_length = 64, .home = true};
    } else if (out[i]->address.to_string() == "2001:db8:1::3") {
      out[i]->deprecated = true;
    }
  }
  return out;
}

// Each case lists destinations in the order given and the order expected after sorting, under one
// source function.
TEST(AddressOrder, AsGetaddrinfoOrdersThem) {
  struct Case {
    const char* what;
    SourcesOf sources;
    List given;
    List ordered;
  };
  const Case cases[] = {
      {"usable first; then by precedence, then smaller scope",
       &loopback_only,
       {"10.0.0.3", "fe80::1", "::1", "10.0.0.5", "127.0.0.1"},
       {"::1", "127.0.0.1", "fe80::1", "10.0.0.3", "10.0.0.5"}},
      {"the precedences of the unusable",
       &loopback_only,
       {"2002::1", "fc00::1", "2001::1", "fec0::1", "::2", "::ffff:10.0.0.1", "3ffe::1", "2001:db8::1",
        "10.0.0.1", "64:ff9b::1"},
       {"fec0::1", "fc00::1", "2001::1", "3ffe::1", "2001:db8::1", "64:ff9b::1", "2002::1", "::2",
        "::ffff:10.0.0.1", "10.0.0.1"}},
      {"scopes, multicast's its own",
       &loopback_only,
       {"10.0.0.1", "169.254.1.1", "127.0.0.2", "fe80::1", "fec0::1", "ff02::1", "ff0e::1", "ff05::1"},
       {"127.0.0.2", "fe80::1", "ff02::1", "fec0::1", "ff05::1", "ff0e::1", "169.254.1.1", "10.0.0.1"}},
      {"IPv4 prefixes count within the source's subnet only",
       &one_interface,
       {"10.200.0.1", "10.1.2.4", "11.0.0.1", "10.1.200.1", "10.1.2.3", "10.1.2.64"},
       {"10.1.2.3", "10.1.2.4", "10.1.2.64", "10.200.0.1", "11.0.0.1", "10.1.200.1"}},
      {"a wider subnet",
       &wide_subnet,
       {"192.168.0.1", "11.0.0.1", "10.200.0.1", "10.1.200.1", "10.1.2.64", "10.1.2.4"},
       {"10.1.2.4", "10.1.2.64", "10.1.200.1", "10.200.0.1", "192.168.0.1", "11.0.0.1"}},
      {"IPv6 prefixes over all 128 bits",
       &one_interface,
       {"2001:db9::1", "2001:db8:8000::1", "2001:db8:2::1", "2001:db8:1:0:8000::1", "2001:db8:1::4",
        "2001:db8:1:0:4000::1"},
       {"2001:db8:1::4", "2001:db8:1:0:4000::1", "2001:db8:1:0:8000::1", "2001:db8:2::1", "2001:db8:8000::1",
        "2001:db9::1"}},
      {"labels and scopes that do not match their source's",
       &one_interface,
       {"2002::1", "fc00::1", "::10.1.2.4", "169.254.0.1", "fe80::1", "ff02::1", "10.1.2.4"},
       {"10.1.2.4", "fc00::1", "2002::1", "::10.1.2.4", "ff02::1", "169.254.0.1", "fe80::1"}},
      {"no prefix compared across families",
       &one_interface,
       {"10.1.200.4", "::ffff:10.1.2.4", "10.1.2.5"},
       {"10.1.200.4", "::ffff:10.1.2.4", "10.1.2.5"}},
      {"loopback and precedence",
       &one_interface,
       {"10.1.2.3", "127.0.0.1", "2001:db8:1::4", "::1", "255.255.255.255", "0.0.0.0", "::"},
       {"::1", "2001:db8:1::4", "127.0.0.1", "10.1.2.3", "0.0.0.0", "::", "255.255.255.255"}},
  };
  // On a mismatch, the case's description is printed beside the two lists.
  for (const auto& c : cases) EXPECT_EQ(order(c.given, c.sources), c.ordered) << c.what;
}

TEST(AddressOrder, SystemSourcesOnLoopback) {
  // Whatever else the host has, the loopback addresses are usable and their
  // own sources.
  const auto sources = system_sources(parse({"127.0.0.1", "255.255.255.255"}));
  // system_sources returns one entry per destination, in the same order.
  ASSERT_EQ(sources.size(), 2u);
  ASSERT_TRUE(sources[0]);
  EXPECT_EQ(sources[0]->address.to_string(), "127.0.0.1");
  EXPECT_EQ(sources[0]->prefix_length, 8);
  // The limited broadcast address has no source, matching one_interface's rule for it.
  EXPECT_FALSE(sources[1]);
}

}  // namespace
}  // namespace va::net::dns
