// The throttling proxy between two plain loopback sockets: it passes bytes
// at its rate (not faster, and not much slower), holds them while stalled
// and passes them on when resumed, and a link taken down closes its
// connections.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "platform/tests/support/child.hpp"
#include "tools/throttle_proxy/throttle_proxy.hpp"

namespace va::throttle {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    ProxyOptions options;
    options.target = acceptor_.local_endpoint();
    options.rate = 100'000;
    auto started = ThrottleProxy::start(io_, options);
    ASSERT_TRUE(started) << started.error();
    proxy_ = *started;
    thread_ = std::thread([this] { io_.run(); });
    client_.connect(proxy_->local_endpoint());
    acceptor_.accept(server_);
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Reads until `size` bytes came or `limit` passed; how many came.
  static std::size_t read_for(tcp::socket& socket, std::size_t size, std::chrono::milliseconds limit) {
    socket.non_blocking(true);
    std::vector<char> buffer(64 << 10);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got < size && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      got += n;
    }
    return got;
  }

  // Lets the proxy's thread finish what is already under way: the handlers
  // queued before this call, and those they queue in turn.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      asio::post(io_, [&done] { done.set_value(); });
      done.get_future().wait();
    }
  }

  asio::io_context io_;
  std::shared_ptr<ThrottleProxy> proxy_;
  std::thread thread_;
  asio::io_context local_;
  tcp::acceptor acceptor_{local_};
  tcp::socket client_{local_};
  tcp::socket server_{local_};
};

TEST_F(ProxyTest, PassesBytesAtItsRateInEachDirection) {
  const std::vector<char> bytes(150'000, 'x');
  for (bool up : {true, false}) {
    tcp::socket& from = up ? client_ : server_;
    tcp::socket& to = up ? server_ : client_;
    auto writer = std::async(std::launch::async, [&] { asio::write(from, asio::buffer(bytes)); });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(read_for(to, bytes.size(), 20s * test::kSanitizerSlowdown), bytes.size()) << up;
    const auto took = std::chrono::steady_clock::now() - start;
    writer.wait();
    // 1.5 s at 100 kB/s; a busy machine only makes it slower.
    EXPECT_GE(took, 1300ms) << up;
    EXPECT_LT(took, 10s * test::kSanitizerSlowdown) << up;
  }
  EXPECT_EQ(proxy_->stats().forwarded_up, bytes.size());
  EXPECT_EQ(proxy_->stats().forwarded_down, bytes.size());
}

TEST_F(ProxyTest, AStalledLinkHoldsItsBytesUntilResumedAndADownLinkCloses) {
  proxy_->set_rate(0);
  proxy_->set_mode(LinkMode::Stall);
  std::this_thread::sleep_for(50ms);  // the pumps see the stall
  const std::vector<char> bytes(20'000, 'y');
  asio::write(client_, asio::buffer(bytes));
  EXPECT_EQ(read_for(server_, bytes.size(), 500ms), 0u) << "nothing passes a stalled link";
  proxy_->set_mode(LinkMode::Flow);
  EXPECT_EQ(read_for(server_, bytes.size(), 10s), bytes.size());

  proxy_->set_mode(LinkMode::Down);
  char c = 0;
  server_.non_blocking(false);
  std::error_code ec;
  server_.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the link's connections end";
}

// A chunk read at no limit is not charged at a rate set after it was read:
// it passes at once when the link resumes, and what is read after the change
// goes at the new rate. Charged at the new rate, the 48,000 bytes held
// everything behind them for 48 s.
TEST_F(ProxyTest, AChunkReadBeforeARateDropIsNotChargedAtTheNewRate) {
  // The upward pump's next read is one made at no limit (64 KiB at most).
  proxy_->set_rate(0);
  asio::write(client_, asio::buffer("a", 1));
  ASSERT_EQ(read_for(server_, 1, 10s), 1u);
  settle();
  // That read takes the chunk whole while the link is stalled; the rate
  // drops before the link resumes.
  proxy_->set_mode(LinkMode::Stall);
  settle();
  const std::vector<char> chunk(48'000, 'c');
  asio::write(client_, asio::buffer(chunk));
  settle();
  proxy_->set_rate(1'000);
  proxy_->set_mode(LinkMode::Flow);
  EXPECT_EQ(read_for(server_, chunk.size(), 16s), chunk.size()) << "the chunk passes when the link resumes";

  const std::vector<char> after(2'000, 'd');
  const auto start = std::chrono::steady_clock::now();
  asio::write(client_, asio::buffer(after));
  EXPECT_EQ(read_for(server_, after.size(), 16s), after.size()) << "held for the chunk at the new rate";
  // Reads of 512 bytes at 1,000 B/s: the last leaves some 1.5 s after the
  // first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "bytes read after the change are paced";
}

}  // namespace
}  // namespace va::throttle
