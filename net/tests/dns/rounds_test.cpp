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
#include <condition_variable>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"
#include "net/tests/dns/fake_name_server.hpp"
#include "platform/tests/support/child.hpp"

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
    // Room for every query of the tests (as root in the test's namespace).
    const int room = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    endpoint = {asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port)};
  }
  ~Silent() { ::close(fd); }
  // The queries taken so far (read, never answered).
  int taken() {
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
    return count;
  }
  int fd = -1;
  int count = 0;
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
  // Takes TCP connections and their questions, and answers nothing.
  FakeServer mute_tcp([](std::string_view, bool) { return std::vector<Out>{}; });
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
      {"use-vc: an answer", {answering.endpoint()}, limits(5, 2, true), Reply::Outcome::Answered, 0s, 1s},
      {"use-vc: a refused connection passed over at once",
       {closed, answering.endpoint()},
       limits(5, 2, true),
       Reply::Outcome::Answered,
       0s,
       1s},
      {"use-vc: a server that never answers waited out",
       {mute_tcp.endpoint(), answering.endpoint()},
       limits(1, 1, true),
       Reply::Outcome::Answered,
       1s,
       2s},
  };
  for (const auto& c : cases) {
    auto result = ask(servers(c.list, c.limits), "device.test");
    std::printf("%-50s %.3f s\n", c.name.c_str(), seconds(result.took));
    ASSERT_EQ(result.replies.size(), 2u) << c.name;
    for (const auto& reply : result.replies) EXPECT_EQ(reply.outcome, c.outcome) << c.name;
    if (c.outcome == Reply::Outcome::Failed) {
      EXPECT_EQ(static_cast<unsigned char>(result.replies[0].message[3]) & 0x0F, 2) << c.name;
    }
    EXPECT_GE(result.took, c.at_least) << c.name;
    EXPECT_LT(result.took, c.within + 2s) << c.name;  // a busy machine's margin
  }
}

// A lookup whose caller has gone asks no further server: its exchange ends
// within a second of being no longer wanted, wherever it waits.
TEST_F(RoundsTest, ALookupNoLongerWantedEnds) {
  Silent silent;
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  std::atomic<bool> wanted{true};
  std::promise<std::vector<Reply>> promise;
  const auto start = Clock::now();
  rounds_->ask(
      servers({silent.endpoint, answering.endpoint()}, limits(30, 5)), wire("device.test"),
      {kTypeA, kTypeAaaa}, 0, [&wanted] { return wanted.load(); },
      [&promise](std::vector<Reply> replies) { promise.set_value(std::move(replies)); });
  std::this_thread::sleep_for(300ms);
  wanted = false;
  auto replies = promise.get_future().get();
  const auto took = Clock::now() - start;
  for (const auto& reply : replies) EXPECT_NE(reply.outcome, Reply::Outcome::Answered);
  EXPECT_EQ(answering.udp_queries.load(), 0);
  EXPECT_LT(took, 1300ms + 2s);
  EXPECT_EQ(silent.taken(), 2);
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

// An answer too long for a datagram: asked again of the same server over TCP
// and taken whole, up to 65,535 bytes (4,000 A records); under "use-vc"
// every question goes over TCP at once. A reply over TCP that is itself
// marked truncated is the most there is: taken as it is.
TEST_F(RoundsTest, LongAnswersComeWholeOverTcp) {
  std::atomic<int> records{0};
  std::atomic<bool> truncated_over_tcp{false};
  FakeServer server([&](std::string_view query, bool over_tcp) {
    auto q = read_query(query);
    const int n = q && q->type == kTypeA ? records.load() : 0;
    std::string whole = reply_with(query, n);
    if (!over_tcp && whole.size() > 512) return std::vector<Out>{{reply_with(query, 0, 0, true)}};
    if (over_tcp && truncated_over_tcp) return std::vector<Out>{{reply_with(query, n, 0, true)}};
    return std::vector<Out>{{std::move(whole)}};
  });
  struct Case {
    int records;
    bool use_vc;
    bool truncated_over_tcp;
    int udp_queries;
    bool over_tcp;
  };
  const Case cases[] = {
      {30, false, false, 2, false},  {31, false, false, 2, true},  {300, false, false, 2, true},
      {4000, false, false, 2, true}, {4000, true, false, 0, true}, {300, false, true, 2, true},
  };
  for (const auto& c : cases) {
    records = c.records;
    truncated_over_tcp = c.truncated_over_tcp;
    server.udp_queries = 0;
    server.tcp_queries = 0;
    auto result = ask(servers({server.endpoint()}, limits(5, 2, c.use_vc)), "many.test");
    const std::string label = std::to_string(c.records) + " records" + (c.use_vc ? ", use-vc" : "") +
                              (c.truncated_over_tcp ? ", truncated over TCP" : "");
    ASSERT_EQ(result.replies.size(), 2u) << label;
    ASSERT_EQ(result.replies[0].outcome, Reply::Outcome::Answered) << label;
    const std::string& message = result.replies[0].message;
    EXPECT_EQ(answer_count(message), c.records) << label;
    EXPECT_EQ(message.size(), 12 + wire("many.test").size() + 4 + 16u * c.records) << label;
    EXPECT_EQ((static_cast<unsigned char>(message[2]) & 0x02) != 0, c.truncated_over_tcp) << label;
    EXPECT_EQ(result.replies[1].outcome, Reply::Outcome::Answered) << label;
    EXPECT_EQ(server.udp_queries.load(), c.udp_queries) << label;
    // The AAAA question goes over TCP too when its reply has not come yet.
    EXPECT_EQ(server.tcp_queries.load() > 0, c.over_tcp) << label;
    EXPECT_LT(result.took, 3s) << label;
  }
}

// The same against the test name server the resolver's other tests use
// (truncating over UDP past 512 bytes, whole over TCP, as name servers do):
// thousands of records, and a CNAME chain past 512 bytes.
TEST_F(RoundsTest, LongAnswersOfTheTestNameServer) {
  if (!va::test::have_program("python3")) GTEST_SKIP() << "python3 missing";
  va::test::TempDir dir;
  const char* source = std::getenv("VA_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/net/tests/dns/test_dns_server.py";
  struct Case {
    std::vector<std::string> flags;
    bool use_vc;
    int records;
  };
  const Case cases[] = {
      {{"--records", "4000"}, false, 4000},
      {{"--records", "4000"}, true, 4000},
      {{"--records", "300"}, false, 300},
      {{"--cname", "8", "--records", "20"}, false, 28},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{va::test::python(), script};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {(dir.path() / "queries.log").string(), "many.test=127.0.0.1"});
    va::test::Child server(argv, dir.path() / "server.out", va::test::Child::Options{.err = "/dev/null"});
    auto port = server.first_line();
    ASSERT_TRUE(port) << "the test name server did not start";
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<uint16_t>(std::stoi(*port)));
    auto result = ask(servers({endpoint}, limits(5, 2, c.use_vc)), "many.test", {kTypeA});
    ASSERT_EQ(result.replies.size(), 1u);
    EXPECT_EQ(result.replies[0].outcome, Reply::Outcome::Answered) << c.records;
    EXPECT_EQ(answer_count(result.replies[0].message), c.records) << c.records;
    EXPECT_EQ(static_cast<unsigned char>(result.replies[0].message[2]) & 0x02, 0) << c.records;
  }
}

// Only the reply to the question asked is taken: not one with another
// identifier, name, type or class, not a query, not one from another port,
// and not any of 2,000 strays, which cost the exchange nothing of its wait.
TEST_F(RoundsTest, OnlyTheReplyToTheQuestionIsTaken) {
  std::atomic<FakeServer*> self{nullptr};
  FakeServer server([&](std::string_view query, bool) {
    std::vector<Out> out;
    auto q = read_query(query);
    if (!q) return out;
    auto forged = [&](auto change) {
      std::string m = reply_with(query, 7);
      change(m);
      return m;
    };
    const std::size_t type_at = 12 + q->name.size();
    out.push_back({forged([](std::string& m) { m[1] = static_cast<char>(m[1] ^ 0x5A); })});
    out.push_back({forged([](std::string& m) { m[13] = static_cast<char>(m[13] ^ 0x01); })});
    out.push_back(
        {forged([&](std::string& m) { m[type_at + 1] = static_cast<char>(m[type_at + 1] ^ 0x1F); })});
    out.push_back({forged([&](std::string& m) { m[type_at + 3] = 3; })});
    out.push_back({forged([](std::string& m) { m[2] = static_cast<char>(m[2] & 0x7F); })});
    // From another port of the server's address.
    self.load()->send_to_client(reply_with(query, 7), true);
    // Strays from the server's port: random identifiers, or the right one
    // with a name cut short.
    std::mt19937 random(q->id);
    for (int i = 0; i < 2000; ++i) {
      std::string m = reply_with(query, 7);
      if (i % 2 == 0) {
        m[0] = static_cast<char>(random());
        m[1] = static_cast<char>(random());
      } else {
        m.resize(12 + random() % q->name.size());
      }
      out.push_back({std::move(m)});
    }
    out.push_back({reply_with(query, 1), 500ms});
    return out;
  });
  self = &server;
  auto result = ask(servers({server.endpoint()}, limits(5, 1)), "device.test");
  for (const auto& reply : result.replies) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::Answered);
    EXPECT_EQ(answer_count(reply.message), 1);
  }
  EXPECT_GE(result.took, 500ms);
  EXPECT_LT(result.took, 3s);
}

// A thousand lookups at once share the server's socket: each gets the
// answer to its own name, however the server orders and delays them.
TEST_F(RoundsTest, LookupsSharingASocketEachGetTheirOwnAnswer) {
  FakeServer server([](std::string_view query, bool) {
    auto q = read_query(query);
    if (!q || q->type != kTypeA) return std::vector<Out>{{reply_with(query, 0)}};
    // "nNNN.test": NNN % 7 + 1 records, the later names first.
    const int n = std::stoi(std::string(q->name.substr(2, static_cast<unsigned char>(q->name[0]) - 1)));
    return std::vector<Out>{{reply_with(query, n % 7 + 1), std::chrono::milliseconds(1000 - n)}};
  });
  constexpr int kLookups = 1000;
  std::mutex mutex;
  std::condition_variable cv;
  int ended = 0;
  std::vector<int> got(kLookups, -1);
  const auto set = servers({server.endpoint()}, limits(5, 2));
  for (int i = 0; i < kLookups; ++i) {
    rounds_->ask(
        set, wire("n" + std::to_string(i) + ".test"), {kTypeA, kTypeAaaa}, 0, [] { return true; },
        [&, i](std::vector<Reply> replies) {
          std::lock_guard lock(mutex);
          if (replies[0].outcome == Reply::Outcome::Answered) got[i] = answer_count(replies[0].message);
          ++ended;
          cv.notify_all();
        });
  }
  const auto start = Clock::now();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == kLookups; }));
  const auto took = Clock::now() - start;
  for (int i = 0; i < kLookups; ++i) EXPECT_EQ(got[i], i % 7 + 1) << i;
  // No reply lost on the way: none waited for the second round, 5 s on.
  EXPECT_LT(took, 4s);
  EXPECT_LE(rounds_->open_descriptors(), 1u);
}

// A server that stops listening refuses the next datagram sent to it, and
// every lookup waiting on it passes it over at once, though they share the
// socket the one refusal came to.
TEST_F(RoundsTest, ARefusalPassesTheServerOverForEveryLookupWaitingOnIt) {
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  auto silent = std::make_unique<Silent>();
  const auto set = servers({silent->endpoint, answering.endpoint()}, limits(10, 1));
  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;
  int ended = 0;
  auto count = [&](std::vector<Reply> replies) {
    std::lock_guard lock(mutex);
    answered += replies[0].outcome == Reply::Outcome::Answered;
    ++ended;
    cv.notify_all();
  };
  for (int i = 0; i < 300; ++i)
    rounds_->ask(
        set, wire("n" + std::to_string(i) + ".test"), {kTypeA}, 0, [] { return true; }, count);
  // All 300 wait on the silent server; it goes, and one more lookup's
  // datagram is refused.
  const auto deadline = Clock::now() + 10s;
  while (silent->taken() < 300 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  silent.reset();
  const auto start = Clock::now();
  rounds_->ask(
      set, wire("last.test"), {kTypeA}, 0, [] { return true; }, count);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 301; }));
  const auto took = Clock::now() - start;
  std::printf("301 lookups passing over a server that stopped listening: %.3f s\n", seconds(took));
  EXPECT_EQ(answered, 301);
  // Far below the 10 s that waiting out the server would take.
  EXPECT_LT(took, 3s);
}

// Hundreds of lookups at once behind a server with nothing listening: every
// one is answered by the next server. (The kernel sends a limited number of
// "port unreachable" messages a second, as for the system's resolver: a
// lookup whose refusal was never sent waits the server out.)
TEST_F(RoundsTest, LookupsAtOnceBehindARefusingServerAreAnswered) {
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  const auto set = servers({refusing(), answering.endpoint()}, limits(1, 1));
  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;
  int ended = 0;
  for (int i = 0; i < 1000; ++i) {
    rounds_->ask(
        set, wire("n" + std::to_string(i) + ".test"), {kTypeA, kTypeAaaa}, 0, [] { return true; },
        [&](std::vector<Reply> replies) {
          std::lock_guard lock(mutex);
          answered += replies[0].outcome == Reply::Outcome::Answered &&
                      replies[1].outcome == Reply::Outcome::Answered;
          ++ended;
          cv.notify_all();
        });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 1000; }));
  EXPECT_EQ(answered, 1000);
  EXPECT_LE(rounds_->open_descriptors(), 2u);
}

// The socket of a server no longer listed stays while an exchange that asked
// it lasts (its late answer taken), and is closed once none does.
TEST_F(RoundsTest, ASocketGoesWithItsServerFromTheList) {
  FakeServer late([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1), 1s}}; });
  FakeServer answering([](std::string_view query, bool) { return std::vector<Out>{{reply_with(query, 1)}}; });
  std::promise<std::vector<Reply>> old_replies;
  rounds_->ask(
      servers({late.endpoint()}, limits(5, 1)), wire("old.test"), {kTypeA}, 0, [] { return true; },
      [&](std::vector<Reply> replies) { old_replies.set_value(std::move(replies)); });
  std::this_thread::sleep_for(200ms);
  // The list changes while the first lookup waits.
  auto result = ask(servers({answering.endpoint()}, limits(5, 1)), "new.test", {kTypeA});
  EXPECT_EQ(result.replies[0].outcome, Reply::Outcome::Answered);
  EXPECT_EQ(rounds_->open_descriptors(), 2u);
  auto old = old_replies.get_future().get();
  EXPECT_EQ(old[0].outcome, Reply::Outcome::Answered);
  // Closed on the background thread as the exchange ends.
  const auto deadline = Clock::now() + 5s;
  while (rounds_->open_descriptors() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rounds_->open_descriptors(), 1u);
}

// TCP connections are few: lookups beyond the cap wait their turn within
// their wait, and every one is answered.
TEST_F(RoundsTest, TcpConnectionsAreCapped) {
  FakeServer server(
      [](std::string_view query, bool over_tcp) {
        if (!over_tcp) return std::vector<Out>{};
        return std::vector<Out>{{reply_with(query, 1), 200ms}};
      },
      true);
  constexpr int kLookups = 64;
  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;
  int ended = 0;
  std::size_t most = 0;
  const auto set = servers({server.endpoint()}, limits(10, 1, true));
  for (int i = 0; i < kLookups; ++i) {
    rounds_->ask(
        set, wire("n" + std::to_string(i) + ".test"), {kTypeA}, 0, [] { return true; },
        [&](std::vector<Reply> replies) {
          std::lock_guard lock(mutex);
          answered += replies[0].outcome == Reply::Outcome::Answered;
          ++ended;
          cv.notify_all();
        });
  }
  std::unique_lock lock(mutex);
  while (!cv.wait_for(lock, 10ms, [&] { return ended == kLookups; })) {
    most = std::max(most, rounds_->open_descriptors());
  }
  EXPECT_EQ(answered, kLookups);
  // Our side's count: the server's lags, seeing each close a little late.
  EXPECT_LE(most, 16u);
  EXPECT_GE(server.tcp_open_most.load(), 2);
}

}  // namespace
}  // namespace va::net::dns
