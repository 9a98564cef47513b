// Live tests on loopback inside the private namespace of netns-run.sh:
// whether we are in one, and nftables rules that make addresses silent or
// answer with ICMP host-unreachable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/tests/support/child.hpp"

namespace va::net::testing {

inline bool in_private_netns() {
  const char* v = std::getenv("VA_NETNS");
  return v && std::string(v) == "1";
}

#define VA_REQUIRE_NETNS()                                                                    \
  do {                                                                                        \
    if (!::va::net::testing::in_private_netns()) GTEST_SKIP() << "needs root and unshare -n"; \
  } while (0)

// Loopback addresses 127.0.0.9 and 127.0.0.10 drop or reject echo requests
// (inbound on lo), and so do the addresses given.
class Firewall {
 public:
  static constexpr const char* kSilent = "127.0.0.9";
  static constexpr const char* kUnreachable = "127.0.0.10";

  // False when nft is missing or refuses.
  static bool install(const std::string& extra_silent_v4 = {}) {
    if (!test::have_program("nft")) return false;
    std::string rules =
        "add table inet va_test\n"
        "flush table inet va_test\n"
        "add chain inet va_test input { type filter hook input priority 0; policy accept; }\n"
        "add rule inet va_test input ip daddr 127.0.0.9 icmp type echo-request drop\n"
        "add rule inet va_test input ip daddr 127.0.0.10 icmp type echo-request reject with icmp type "
        "host-unreachable\n";
    if (!extra_silent_v4.empty()) {
      rules += "add rule inet va_test input ip daddr " + extra_silent_v4 + " icmp type echo-request drop\n";
    }
    test::TempDir dir;
    auto file = dir.path() / "rules.nft";
    {
      std::ofstream out(file);
      out << rules;
    }
    return std::system(("nft -f " + file.string() + " >/dev/null 2>&1").c_str()) == 0;
  }
};

#define VA_REQUIRE_FIREWALL(...)                                                                \
  do {                                                                                          \
    VA_REQUIRE_NETNS();                                                                         \
    if (!::va::net::testing::Firewall::install(__VA_ARGS__)) GTEST_SKIP() << "nft unavailable"; \
  } while (0)

}  // namespace va::net::testing
