// The machine's description in the announce: which addresses are listed and
// the fallback texts when the system tells nothing.
#include <gtest/gtest.h>

#include "agent/src/session/session.hpp"
#include "platform/src/sysinfo/sysinfo.hpp"

namespace va::session {
namespace {

// Parses a literal address; make_address throws on text it cannot parse.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(Announce, ListsNonLoopbackIpv4AddressesInInterfaceOrder) {
  struct Case {
    const char* name;
    std::vector<platform::NetworkInterface> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"loopback and link-local",
       {{"lo", {ip("127.0.0.1"), ip("::1")}}, {"eth0", {ip("169.254.10.20"), ip("fe80::1")}}},
       {"169.254.10.20"}},
      {"IPv6 only", {{"eth0", {ip("2001:db8::5"), ip("fe80::2")}}}, {}},
      {"whole 127/8 is loopback", {{"lo", {ip("127.5.6.7"), ip("128.0.0.1")}}}, {"128.0.0.1"}},
      {"shared address listed twice, order kept",
       {{"eth0", {ip("10.0.0.2"), ip("192.168.1.9")}}, {"eth1", {ip("10.0.0.2")}}},
       {"10.0.0.2", "192.168.1.9", "10.0.0.2"}},
      {"no interfaces", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announce_addresses(c.interfaces), c.expected) << c.name;
  }
}

// An empty HostInfo gives "Unknown" as the hostname and "unknown" as the OS version; the arch,
// version and OS type come out as the fixed texts checked here.
TEST(Announce, FallbackTextsWhenTheSystemTellsNothing) {
  auto announce = build_announce("u-1", HostInfo{});
  EXPECT_EQ(announce.uuid, "u-1");
  EXPECT_EQ(announce.hostname, "Unknown");
  EXPECT_EQ(announce.os_version, "unknown");
  EXPECT_EQ(announce.cpu_arch, "x86_64");
  EXPECT_EQ(announce.version, "1.0.28");
  EXPECT_EQ(announce.os_type, "linux");
  EXPECT_TRUE(announce.addresses.empty());
}

// Depends on the machine that runs it: hostname, OS version and a non-empty architecture must be
// found, and no listed address may be loopback.
TEST(Announce, RealMachineValuesArePresent) {
  auto host = gather_host_info();
  EXPECT_TRUE(host.hostname.has_value());
  EXPECT_TRUE(host.os_version.has_value());
  ASSERT_TRUE(host.cpu_arch.has_value());
  EXPECT_FALSE(host.cpu_arch->empty());
  for (const auto& address : announce_addresses(host.interfaces)) {
    EXPECT_FALSE(platform::is_loopback_address(ip(address.c_str()))) << address;
  }
}

// Loopback covers all of 127/8, ::1 and the IPv4-mapped ::ffff:127.0.0.1.
TEST(Sysinfo, LoopbackAddresses) {
  EXPECT_TRUE(platform::is_loopback_address(ip("127.0.0.1")));
  EXPECT_TRUE(platform::is_loopback_address(ip("127.255.255.255")));
  EXPECT_TRUE(platform::is_loopback_address(ip("::1")));
  EXPECT_TRUE(platform::is_loopback_address(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(platform::is_loopback_address(ip("126.255.255.255")));
  EXPECT_FALSE(platform::is_loopback_address(ip("::2")));
  EXPECT_FALSE(platform::is_loopback_address(ip("169.254.0.1")));
}

// PRETTY_NAME wins when present; otherwise NAME and VERSION_ID are joined with a space. Double or
// single quotes are stripped and comment lines skipped, and text with neither name yields nullopt.
TEST(Sysinfo, OsReleaseVersion) {
  EXPECT_EQ(platform::os_release_version("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                                         "(bookworm)\"\nVERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform::os_release_version("# comment\nNAME=Alpine\nVERSION_ID=3.19.1\n"), "Alpine 3.19.1");
  EXPECT_EQ(platform::os_release_version("NAME='Plain'\n"), "Plain");
  EXPECT_EQ(platform::os_release_version("ID=debian\n"), std::nullopt);
}

}  // namespace
}  // namespace va::session
