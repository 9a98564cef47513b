// The ping table on loopback inside a private network namespace, where
// 127.0.0.9 drops everything sent to it and 127.0.0.10 answers echo requests
// with host-unreachable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/tests/support/netns.hpp"
#include "script/tests/device_modules/luajob_rig.hpp"

namespace va::script::testing {
namespace {

using namespace std::chrono_literals;

class PingModule : public ::testing::Test {
 protected:
  void SetUp() override {
    VA_REQUIRE_NAMESPACES();
    if (!net::testing::Firewall::install()) GTEST_SKIP() << "nft unavailable";
    // TCP to the silent address is dropped too.
    ASSERT_EQ(std::system("nft add rule inet va_test input ip daddr 127.0.0.9 drop"), 0);
  }
};

// A listening TCP socket on 127.0.0.1; its port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST_F(PingModule, EchoChecksOfAnsweringSilentAndRefusingAddresses) {
  struct Case {
    const char* call;
    const char* value;  // JSON of the results as a list
  };
  const Case cases[] = {
      {"ping.up('127.0.0.1')", "[true]"},
      {"ping.up('::1')", "[true]"},
      {"ping.up('127.0.0.9', 2, 24, 1)", "[false]"},
      // Another answer than an echo reply ends ping.up at once.
      {"ping.up('127.0.0.10', 3, 24, 1)", "[false]"},
      {"ping.up('127.0.0.1', 0)", "[false]"},
      {"ping.send('127.0.0.9', 2, 0, 1, 100)", "[\"nil\",\"Request timeout for icmp_seq 1\"]"},
      {"ping.send('127.0.0.10', 2, 24, 1, 10)", "[\"nil\",\"Received ICMP packet that is not REPLY\"]"},
      {"ping.send('127.0.0.1', 0)", "[\"nil\",\"ping failed\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_json(luajob(kPack + "return pack(" + c.call + ")")), c.value) << c.call;
  }
  // Round-trip times of answered requests, also without payload.
  for (const char* call : {"ping.send('127.0.0.1', 2, 24, 1, 10)", "ping.send('::1', 1, 0)",
                           "ping.send('127.0.0.1', 1, 65507)"}) {
    auto r = luajob(std::string("local t, e = ") + call + " return {type(t), e == nil, t > 0}");
    EXPECT_EQ(value_json(r), "[\"number\",true,true]") << call << r.raw;
  }
}

TEST_F(PingModule, ASilentAddressTakesTheWholeWait) {
  // Three requests of one second each, with 100 ms pauses between them.
  auto r = luajob(kPack + "return pack(ping.send('127.0.0.9', 3, 24, 1, 100))");
  EXPECT_EQ(value_json(r), "[\"nil\",\"Request timeout for icmp_seq 2\"]");
  EXPECT_GE(r.took, 3200ms);
}

TEST_F(PingModule, APayloadNoEchoCanCarryIsRefused) {
  EXPECT_EQ(luajob("return ping.send('127.0.0.1', 1, 65508)").error,
            "size 65508 is more than an ICMP echo request can carry (at most 65507 bytes over IPv4)");
  EXPECT_EQ(luajob("return ping.up('::1', 1, 70000)").error,
            "size 70000 is more than an ICMP echo request can carry (at most 65527 bytes over IPv6)");
}

TEST_F(PingModule, PortConnectsUnderOneDeadline) {
  Listener open;
  Listener closed;
  const std::string refused = std::to_string(closed.port);
  ::close(closed.fd);
  closed.fd = -1;

  auto r = luajob("local t, e = ping.port('127.0.0.1', " + std::to_string(open.port) +
                  ", 2) return {type(t), e == nil, t >= 0}");
  EXPECT_EQ(value_json(r), "[\"number\",true,true]") << r.raw;

  // Every attempt is made, 200 ms apart, and the last refusal is the reason.
  r = luajob(kPack + "return pack(ping.port('127.0.0.1', " + refused + ", 3, 10))");
  EXPECT_EQ(value_json(r), "[\"nil\",\"Connection refused\"]");
  EXPECT_GE(r.took, 400ms);

  r = luajob(kPack + "return pack(ping.port('127.0.0.9', 9, 3, 1))");
  EXPECT_EQ(value_json(r), "[\"nil\",\"timeout\"]");
  EXPECT_LT(r.took, 5s);

  EXPECT_EQ(value_json(luajob(kPack + "return pack(ping.port('127.0.0.1', " + refused + ", 0))")),
            "[\"nil\",\"ping failed\"]");
  EXPECT_EQ(luajob("return ping.port('127.0.0.1')").error,
            "bad argument #2 to 'ping.port' (expected number or string coercible to number, got no value)");
  EXPECT_EQ(luajob("return ping.port('127.0.0.1', 70000)").error,
            "bad argument #2 to 'ping.port' (out of range)");
}

}  // namespace
}  // namespace va::script::testing
