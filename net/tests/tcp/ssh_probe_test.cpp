/*
 * Tests the SSH probe and its banner reply against a scripted loopback server that runs on its own
 * thread. Each case's server sends a greeting, records what the client writes back up to a line
 * feed, and may send more text before closing. The test then compares the probe's verdict with the
 * expected one, and the recorded reply with the expected reply.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/src/async/runtime.hpp"
#include "net/src/tcp/tcp.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net::tcp {
namespace {

// Accepts one connection, writes `greeting` in one piece, reads what the
// client answers (up to a line feed, 1 s at most), then either closes or
// sends `after` first.
class ScriptedServer {
 public:
  // The socket listens before the thread starts, so the probe's connect is queued even if serve()
  // has not reached accept yet.
  ScriptedServer(std::string greeting, std::string after)
      : greeting_(std::move(greeting)), after_(std::move(after)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket lets a serve thread still blocked in accept return, so the
  // join cannot hang when the probe never connected.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // Joining first means reply_ is read only after serve() has finished writing it; the destructor
  // then finds the thread already joined.
  std::string reply() {
    thread_.join();
    return reply_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    (void)!::write(c, greeting_.data(), greeting_.size());
    char buf[256];
    // The loop stops at the first line feed, after 1 s of silence, or when the client closes. An
    // empty reply means the probe sent nothing.
    while (reply_.find('\n') == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      reply_.append(buf, static_cast<std::size_t>(n));
    }
    // `after` is sent only once the client's reply has been read.
    if (!after_.empty()) (void)!::write(c, after_.data(), after_.size());
    ::close(c);
  }

  std::string greeting_;
  std::string after_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string reply_;
};

TEST(SshProbe, BannerExchanges) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string after;
    bool up;
    std::string reply;  // what the server receives
  };
  const Case cases[] = {
      {"banner answered, server replies", "SSH-2.0-OpenSSH_9.2\r\n", "key exchange", true,
       "SSH-2.0-monitoring_agent\n"},
      {"server closes after the reply", "SSH-2.0-x\r\n", "", true, "SSH-2.0-monitoring_agent\n"},
      {"digits sent back as received", "SSH-1.99-old\r\n", "", true, "SSH-1.99-monitoring_agent\n"},
      {"lines before the banner", "welcome\r\nnotice\r\nSSH-2.0-x\r\n", "", true,
       "SSH-2.0-monitoring_agent\n"},
      {"banner cut short", "SSH-2.0", "", false, ""},
      {"not UTF-8 in the same read", "SSH-2.0-x\r\n\xFF\xFE", "", false, ""},
      {"no banner", "HTTP/1.1 400 Bad Request\r\n\r\n", "", false, ""},
      {"nothing at all", "", "", false, ""},
  };
  async::Runtime runtime(2);
  for (const auto& c : cases) {
    ScriptedServer server(c.greeting, c.after);
    // Each case gets a fresh server on a new port; the probe's result is the verdict for that
    // case.
    bool up = runtime.block_on(ssh_probe("127.0.0.1", server.port()));
    EXPECT_EQ(up, c.up) << c.name;
    EXPECT_EQ(server.reply(), c.reply) << c.name;
  }
}

TEST(SshProbe, ClosedPortIsDown) {
  async::Runtime runtime(2);
  // Nothing listens on this port, so the connection is refused and the probe reports down.
  EXPECT_FALSE(runtime.block_on(ssh_probe("127.0.0.1", test::free_port())));
}

TEST(SshProbe, ReplyLine) {
  EXPECT_EQ(ssh_banner_reply("SSH-2.0-x"), "SSH-2.0-monitoring_agent\n");
  // Text before "SSH-" is skipped and the version digits are echoed as they stand. A banner with
  // no '-' after its version, or with a non-digit version, gets no reply.
  EXPECT_EQ(ssh_banner_reply("junk SSH-002.10-x"), "SSH-002.10-monitoring_agent\n");
  EXPECT_EQ(ssh_banner_reply("SSH-2.0"), std::nullopt);
  EXPECT_EQ(ssh_banner_reply("SSH-a.0-x"), std::nullopt);
}

}  // namespace
}  // namespace va::net::tcp
