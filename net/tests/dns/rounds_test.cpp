// The rounds of questions against name servers of the test's own on
// loopback (fake_name_server.hpp): who is asked when, which replies are
// taken, answers too long for a datagram fetched whole over TCP, and the
// descriptors held whatever the number of lookups waiting.
#include "net/src/dns/rounds.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"
#include "net/tests/dns/fake_name_server.hpp"

namespace va::net::dns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeServer;
using test::Out;
using test::reply_with;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The records a reply holds in its answer section.
int answer_count(const std::string& message) {
  return message.size() < 12
             ? -1
             : (static_cast<unsigned char>(message[6]) << 8) | static_cast<unsigned char>(message[7]);
}

std::string wire(const std::string& name) {
  return *wire_name(name);
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A port on loopback where nothing listens: a datagram sent there is
// answered "port unreachable".
asio::ip::udp::endpoint refusing() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return {asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port)};
}

// A bound port that takes every datagram and answers none.
struct Silent {
  Silent() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    endpoint = {asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port)};
  }
  ~Silent() { ::close(fd); }
  int fd = -1;
  asio::ip::udp::endpoint endpoint;
};

std::shared_ptr<const ServerSet> servers(std::vector<asio::ip::udp::endpoint> list,
                                         LookupLimits limits = {}) {
  auto set = std::make_shared<ServerSet>();
  set->servers = std::move(list);
  set->limits = limits;
  return set;
}

LookupLimits limits(int timeout, int attempts, bool use_vc = false) {
  LookupLimits l;
  l.timeout_seconds = timeout;
  l.attempts = attempts;
  l.use_vc = use_vc;
  return l;
}

class RoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VA_NETNS")) GTEST_SKIP() << "needs a private network namespace (netns-run.sh)";
    thread_ = std::thread([this] { io_.run(); });
    rounds_ = Rounds::create(io_.get_executor());
  }
  void TearDown() override {
    rounds_.reset();
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  struct Result {
    std::vector<Reply> replies;
    Clock::duration took{};
  };

  // Asks and waits for the replies.
  Result ask(std::shared_ptr<const ServerSet> set, const std::string& name,
             std::vector<uint16_t> types = {kTypeA, kTypeAaaa}) {
    std::promise<std::vector<Reply>> promise;
    auto future = promise.get_future();
    const auto start = Clock::now();
    rounds_->ask(
        std::move(set), wire(name), std::move(types), 0, [] { return true; },
        [&promise](std::vector<Reply> replies) { promise.set_value(std::move(replies)); });
    auto replies = future.get();
    return {std::move(replies), Clock::now() - start};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Rounds> rounds_;
};

// An answering server: each type asked gets its reply, whole, in the order
// asked; the query is one question of the name and type, recursion desired.
TEST_F(RoundsTest, EachTypeAskedGetsItsReply) {
  std::mutex mutex;
  std::vector<Question> seen;
  FakeServer server([&](std::string_view query, bool) {
    auto q = read_query(query);
    std::lock_guard lock(mutex);
    if (q) seen.push_back(*q);
    EXPECT_EQ(static_cast<unsigned char>(query[2]), 0x01) << "recursion desired, a standard query";
    return std::vector<Out>{{reply_with(query, q && q->type == kTypeA ? 2 : 0)}};
  });
  auto result = ask(servers({server.endpoint()}), "Device.Test");
  ASSERT_EQ(result.replies.size(), 2u);
  EXPECT_EQ(result.replies[0].outcome, Reply::Outcome::Answered);
  EXPECT_EQ(answer_count(result.replies[0].message), 2);
  EXPECT_EQ(result.replies[1].outcome, Reply::Outcome::Answered);
  EXPECT_EQ(answer_count(result.replies[1].message), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, kTypeA);
  EXPECT_EQ(seen[1].type, kTypeAaaa);
  EXPECT_EQ(seen[0].qclass, 1);
  EXPECT_EQ(seen[0].name, wire("device.test"));
  // Random identifiers, not one counting up from a fixed start.
  EXPECT_NE(seen[0].id, seen[1].id);
}

// Who is asked, and what the exchange ends with, as the servers behave.
TEST_F(RoundsTest, ServersPassedOverAsTheyBehave) {
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  FakeServer failing(
      [](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 0, 2)}}; });
  FakeServer refusing_rcode(
      [](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 0, 5)}}; });
  FakeServer no_such_name(
      [](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 0, 3)}}; });
  Silent silent;
  const auto closed = refusing();
  struct Case {
    std::string name;
    std::vector<asio::ip::udp::endpoint> list;
    LookupLimits limits;
    Reply::Outcome outcome;
    Clock::duration at_least;
    Clock::duration within;
  };
  const Case cases[] = {
      {"an answer", {answering.endpoint()}, limits(5, 2), Reply::Outcome::Answered, 0s, 1s},
      {"no such name is an answer",
       {no_such_name.endpoint(), answering.endpoint()},
       limits(5, 2),
       Reply::Outcome::Answered,
       0s,
       1s},
      {"a refusing port passed over at once",
       {closed, answering.endpoint()},
       limits(5, 2),
       Reply::Outcome::Answered,
       0s,
       1s},
      {"a server failure passed over at once",
       {failing.endpoint(), answering.endpoint()},
       limits(5, 2),
       Reply::Outcome::Answered,
       0s,
       1s},
      {"a refusal (rcode) passed over at once",
       {refusing_rcode.endpoint(), answering.endpoint()},
       limits(5, 2),
       Reply::Outcome::Answered,
       0s,
       1s},
      {"a silent server waited out",
       {silent.endpoint, answering.endpoint()},
       limits(1, 1),
       Reply::Outcome::Answered,
       1s,
       2s},
      {"only failures", {failing.endpoint()}, limits(1, 2), Reply::Outcome::Failed, 0s, 1s},
      {"only refusing ports", {closed}, limits(5, 2), Reply::Outcome::Unreachable, 0s, 1s},
      {"only a silent server, two rounds of a second",
       {silent.endpoint},
       limits(1, 2),
       Reply::Outcome::TimedOut,
       2s,
       3s},
      {"no server at all", {}, limits(5, 2), Reply::Outcome::Unreachable, 0s, 1s},
  };
  for (const auto& c : cases) {
    auto result = ask(servers(c.list, c.limits), "device.test");
    std::printf("%-45s %.3f s\n", c.name.c_str(), seconds(result.took));
    ASSERT_EQ(result.replies.size(), 2u) << c.name;
    for (const auto& reply : result.replies) EXPECT_EQ(reply.outcome, c.outcome) << c.name;
    if (c.outcome == Reply::Outcome::Failed) {
      EXPECT_EQ(static_cast<unsigned char>(result.replies[0].message[3]) & 0x0F, 2) << c.name;
    }
    EXPECT_GE(result.took, c.at_least) << c.name;
    EXPECT_LT(result.took, c.within + 2s) << c.name;  // a busy machine's margin
  }
}

// An answer that comes after its server's wait, even after the exchange has
// moved to the next round, is taken while the exchange lasts.
TEST_F(RoundsTest, ALateAnswerIsTaken) {
  std::atomic<int> asked{0};
  FakeServer late([&](std::string_view query, bool) {
    // Only the first query of each type is answered, 1.5 s late.
    if (++asked > 2) return std::vector<Out>{};
    return std::vector<Out>{{reply_with(query, 1), 1500ms}};
  });
  auto result = ask(servers({late.endpoint()}, limits(1, 2)), "device.test");
  for (const auto& reply : result.replies) EXPECT_EQ(reply.outcome, Reply::Outcome::Answered);
  EXPECT_GE(result.took, 1500ms);
  EXPECT_LT(result.took, 2s + 2s);
  // The second round asked again.
  EXPECT_EQ(late.udp_queries.load(), 4);
}

// Hundreds of lookups waiting on a silent server, abandoned, and hundreds
// more after them: the sockets are shared, so the descriptors held stay a
// small constant; the abandoned exchanges end within a second or so.
TEST_F(RoundsTest, DescriptorsStayBoundedWhateverTheLookupsWaiting) {
  Silent silent;
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  const auto set = servers({silent.endpoint, answering.endpoint()}, limits(30, 5));
  // The event loop's own descriptors are made with the first socket.
  ask(servers({answering.endpoint()}), "warm.test");
  const std::size_t before = open_fds();
  std::atomic<bool> wanted{true};
  std::atomic<int> ended{0};
  std::size_t most = 0;
  for (int wave = 0; wave < 3; ++wave) {
    wanted = true;
    const int start = ended;
    for (int i = 0; i < 200; ++i) {
      rounds_->ask(
          set, wire("n" + std::to_string(i) + ".test"), {kTypeA, kTypeAaaa}, 0,
          [&wanted] { return wanted.load(); }, [&ended](std::vector<Reply>) { ++ended; });
    }
    std::this_thread::sleep_for(300ms);
    most = std::max({most, open_fds() - before, rounds_->open_descriptors()});
    wanted = false;
    const auto deadline = Clock::now() + 10s;
    while (ended - start < 200 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ended - start, 200) << "wave " << wave;
  }
  std::printf("descriptors: at most %zu beyond the %zu before\n", most, before);
  EXPECT_LE(most, 2u);
  EXPECT_LE(rounds_->open_descriptors(), 2u);
  // The silent server's socket still serves the next lookup: a new one asks
  // the answering server first and is answered.
  auto result = ask(servers({answering.endpoint(), silent.endpoint}, limits(30, 5)), "device.test");
  EXPECT_EQ(result.replies[0].outcome, Reply::Outcome::Answered);
}

}  // namespace
}  // namespace va::net::dns
