#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/src/kinds/ssh/run.hpp"
#include "collector/tests/kinds/support/run_rig.hpp"
#include "net/tests/ssh/sshd.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using net::testing::kSshPassword;
using net::testing::kSshUser;
using net::testing::Sshd;
using testing::object;
using testing::Outcome;

// A listener that completes TCP connections and never says a word.
class SilentAcceptor {
 public:
  SilentAcceptor(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentAcceptor() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SshRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sshd::available()) GTEST_SKIP() << "needs root and the OpenSSH server";
    sshd_.emplace();
    ASSERT_TRUE(sshd_->start()) << sshd_->log();
    set_ssh_host_key_store(&keys_);
  }
  void TearDown() override { set_ssh_host_key_store(nullptr); }

  static Object patient(std::vector<std::pair<Text, Value>> pairs = {}) {
    pairs.emplace_back("ssh.timeout", Value::from_i64(60));
    return object(std::move(pairs));
  }

  // Runs against the test server. A login is given a minute unless the
  // settings say otherwise: a busy machine may take seconds over it, and
  // these runs check what is said, not how fast.
  Outcome ssh(std::vector<std::pair<Text, Value>> extra, Object settings = patient(),
              ItemId id = ItemId::item(1)) {
    std::vector<std::pair<Text, Value>> pairs{{"username", Value::from_string(kSshUser)},
                                              {"password", Value::from_string(kSshPassword)},
                                              {"port", Value::from_i64(sshd_->port())}};
    for (auto& p : extra) {
      std::erase_if(pairs, [&](const auto& have) { return have.first == p.first; });
      pairs.push_back(std::move(p));
    }
    auto a = SshArgs::from_args(object(std::move(pairs)));
    return testing::run_kind(
        rt_, [a = *a](const VarScope& s, MessageEmitter e) { return run_ssh(a, s, std::move(e)); },
        std::move(settings), id);
  }

  net::HostKeyStore keys_{{}};
  std::optional<Sshd> sshd_;
  async::Runtime rt_{2};
};

TEST_F(SshRun, CommandOutputFromTheHostOrTheAddressSetting) {
  auto out =
      ssh({{"host", Value::from_string("{net.address}")}, {"command", Value::from_string("echo up; exit 3")}},
          patient({{"net.address", Value::from_string("127.0.0.1")}}));
  EXPECT_EQ(out.text(), "up\n");
  auto wrong = ssh({{"host", Value::from_string("127.0.0.1")},
                    {"password", Value::from_string("nope")},
                    {"command", Value::from_string("true")}});
  EXPECT_EQ(wrong.error(), "SSH error: Password authentication failed");
}

TEST_F(SshRun, SilentServerEndsAtTheDeadline) {
  auto port = test::free_port();
  SilentAcceptor silent("127.0.0.1", port);
  ASSERT_TRUE(silent.ok());
  auto a = SshArgs::from_args(
      object({{"host", Value::from_string("127.0.0.1")}, {"port", Value::from_i64(port)}}));
  auto out = testing::run_kind(
      rt_, [a = *a](const VarScope& s, MessageEmitter e) { return run_ssh(a, s, std::move(e)); },
      object({{"ssh.timeout", Value::from_i64(1)}}));
  EXPECT_EQ(out.error(), "timeout\n\tdeadline has elapsed");
  // The 5 s default cannot end a run in under 5 s, however idle the machine;
  // the 1 s setting leaves 4 s for a busy one.
  EXPECT_LT(out.took, 5s) << "the 1 s setting, not the 5 s default, ends it";
}

// The answering address gets a patient limit and the silent one a short one
// in two runs: a login on a busy machine may take longer than the 1 s that
// shows a silent address is cut off.
TEST_F(SshRun, DiscoveryReportsAnsweringAddresses) {
  Array ranges;
  ranges.push_back(Value::from_string("127.0.0.1-127.0.0.2"));
  auto out = ssh({{"command", Value::from_string("echo found")},
                  {"discover_ip_ranges", Value::from_vec(std::move(ranges))}},
                 patient(), ItemId::network_discovery_rule(9));
  ASSERT_EQ(out.events.size(), 1u);
  auto* found = std::get_if<NetworkDiscoveryEvent>(&out.events[0].data());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ip_addr.to_string(), "127.0.0.1");
  EXPECT_EQ(found->value.as_str(), "found\n");
}

TEST_F(SshRun, DiscoveryBoundsSilentAddresses) {
  SilentAcceptor silent("127.0.0.3", sshd_->port());
  ASSERT_TRUE(silent.ok());
  Array ranges;
  ranges.push_back(Value::from_string("127.0.0.3"));
  auto out = ssh({{"command", Value::from_string("echo found")},
                  {"discover_ip_ranges", Value::from_vec(std::move(ranges))}},
                 object({{"ssh.timeout", Value::from_i64(1)}}), ItemId::network_discovery_rule(9));
  EXPECT_TRUE(out.events.empty());
  EXPECT_LT(out.took, 5s) << "the silent address waits 1 s, not the 5 s default";
}

}  // namespace
}  // namespace va
