// The update client against the test server's update mode, over a relay on
// loopback: the request loop on one connection, the streamed download with
// its digest check, the hand-over start, leftovers, a cut download, bad
// answers and the loop's end on the shutdown signal. Pauses are shortened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <random>

#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "core/src/value/value.hpp"
#include "tools/testserver/test_server.hpp"
#include "transport/tests/transport/harness.hpp"
#include "update/src/client/client.hpp"

namespace va::update {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty vector, so a
// comparison against expected content then fails instead of throwing.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generator is seeded with a fixed value, so the same n always yields the same bytes and the
// test can compare the download against a second call's result. Each byte is the low eight bits of
// one generator output.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  std::mt19937 rng(7);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Polls every 10 ms until the limit passes, then checks once more so that a condition turning true
// right at the deadline still counts. It returns the result rather than asserting, so callers wrap
// it in ASSERT_TRUE or ignore it.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Each test gets its own folder, a relay on loopback, a test server joined to that relay, a client
// endpoint and recording hooks for the executable path and the spawn, so no real process is ever
// started.
class UpdateClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a random value keeps parallel or repeated runs from sharing a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("va-update-client-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    // The client is told this path is its executable. It writes the download beside it as
    // varagent.update, and the content "old build" lets a test check that the executable itself is
    // left untouched.
    exe_ = dir_ / "varagent";
    std::ofstream(exe_) << "old build";
    // The server and the client endpoint both use the same relay's URL, which is how they find
    // each other.
    auto server = testserver::TestServer::start({.relay_url = relay_.relay().url()});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto endpoint =
        transport::Endpoint::bind(runtime_.executor(), transport::testing::config_for(relay_.url()));
    ASSERT_TRUE(endpoint);
    endpoint_ = *endpoint;
    // Both pauses are cut to 100 ms so tests that wait for several requests or a reconnect finish
    // quickly.
    options_.pause = 100ms;
    options_.reconnect = 100ms;
    options_.executable = [this] { return std::expected<std::filesystem::path, std::error_code>(exe_); };
    // Runs on a runtime thread while the test thread reads spawned_, hence the lock. It returns
    // spawn_result_, which is a success unless a test sets an error.
    options_.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard lock(mutex_);
      spawned_.emplace_back(program, args);
      return spawn_result_;
    };
  }
  // The loop is stopped before the server and folder go, so the client no longer uses either of
  // them during teardown.
  void TearDown() override {
    stop_loop();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Dials the test server's node, reporting version "1.0.28". The loop runs until the signal's
  // receiver sees the value sent in stop_loop.
  void start_loop() {
    async::spawn(runtime_.executor(),
                 update_client_loop(endpoint_, server_->node_id(), "1.0.28", signal_.receiver, options_));
  }
  // stopped_ makes this idempotent, so a test that stops the loop itself and TearDown do not both
  // send. It waits up to ten seconds for the final record and ignores whether that record
  // appeared.
  void stop_loop() {
    if (stopped_) return;
    stopped_ = true;
    signal_.sender.send(true);
    eventually([&] { return count("Client connect loop terminated") > 0; });
  }
  // Exact matches among client records only; count_containing below matches substrings across all
  // targets.
  std::size_t count(std::string_view message) { return capture_.sink().count(message, kClientTarget); }
  std::size_t count_containing(std::string_view text) { return capture_.sink().count_containing(text); }
  std::size_t spawned() {
    std::lock_guard lock(mutex_);
    return spawned_.size();
  }
  // Messages of the client's records, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : capture_.sink().entries()) {
      if (e.target == kClientTarget) out.push_back(e.message);
    }
    return out;
  }

  // Declared first, so it is built before and destroyed after every other member, and records made
  // during setup and teardown are captured at debug level.
  log::ScopedCapture capture_{log::Level::Debug};
  transport::testing::RelayRunner relay_;
  async::Runtime runtime_{4};
  std::unique_ptr<testserver::TestServer> server_;
  transport::Endpoint endpoint_;
  // The sender is used in stop_loop, and the receiver is handed to the loop.
  async::ShutdownSignal signal_ = async::ShutdownSignal::create();
  ClientOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path exe_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> spawned_;
  // A default-constructed expected<void> holds a value, so every spawn succeeds unless a test
  // assigns an error.
  std::expected<void, std::error_code> spawn_result_;
  bool stopped_ = false;
};

// Three requests that all belong to session 1 show that the client asks again on the same
// connection after NoUpdateAvailable instead of reconnecting.
TEST_F(UpdateClient, AsksAgainOnOneConnectionWhileNothingIsOffered) {
  start_loop();
  ASSERT_TRUE(server_->wait_for_update_requests(3, 10s));
  auto requests = server_->update_requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.session, 1u);
    EXPECT_EQ(r.request, (RequestUpdate{"varagent", target_triple(), "1.0.28"}));
  }
  EXPECT_EQ(server_->update_sessions(), 1u);
  // At least two, not three: the third answer may still be in flight when the wait for three
  // requests returns.
  EXPECT_GE(count("No update available"), 2u);
  EXPECT_GE(count("Sending packet: RequestUpdate { binary_name: \"varagent\", triple: \"" + target_triple() +
                  "\", current_version: \"1.0.28\" }"),
            3u);
  EXPECT_GE(count("Received packet: NoUpdateAvailable"), 2u);
  EXPECT_EQ(count("Connecting to node " + server_->node_id().to_hex()), 1u);
  EXPECT_EQ(count("Client node id " + endpoint_.node_id().to_hex()), 1u);
  stop_loop();
  EXPECT_EQ(count("Termination signal received, exiting"), 1u);
  // The terminated record being last shows nothing else was logged after the loop ended.
  EXPECT_EQ(messages().back(), "Client connect loop terminated");
}

TEST_F(UpdateClient, DownloadsAVerifiedBuildAndStartsTheHandOver) {
  // 3,000,000 bytes in 700,000-byte frames gives four full frames and a fifth of 200,000, so the
  // client must assemble several frames.
  auto file = pattern(3'000'000);
  server_->offer_update({.file = file, .frame_size = 700'000});
  start_loop();
  ASSERT_TRUE(eventually([&] { return spawned() == 1; })) << testing::PrintToString(messages());
  const auto target = dir_ / "varagent.update";
  EXPECT_EQ(read_bytes(target), file);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The download must be executable (0755), because the hand-over runs it directly.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(spawned_[0].first, target.string());
    EXPECT_EQ(spawned_[0].second, std::vector<std::string>{"update"});
  }
  // While the file is there nothing more is asked.
  ASSERT_TRUE(eventually([&] { return count("Target file already exists, waiting...") >= 3; }));
  EXPECT_EQ(server_->update_requests().size(), 1u);
  auto all = messages();
  auto at = [&](std::string_view m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
  // The digest check is recorded before the spawn, so an unverified file is never started.
  EXPECT_LT(at("Hashes match, initiating update"), at("Spawning update process: " + target.string()));
  // Only the .update file is written; the running executable keeps its old content.
  EXPECT_EQ(read_bytes(exe_), Bytes({'o', 'l', 'd', ' ', 'b', 'u', 'i', 'l', 'd'}));
}

TEST_F(UpdateClient, DeletesALeftoverDownloadWhenASessionStarts) {
  // A partial file from an earlier run is present before the client connects.
  std::ofstream(dir_ / "varagent.update") << "half a build";
  start_loop();
  ASSERT_TRUE(server_->wait_for_update_requests(1, 10s));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "varagent.update"));
}

TEST_F(UpdateClient, AMismatchingDigestDeletesTheFile) {
  // Three wrong digests: one byte short, one byte longer, and one with the lowest bit of its last
  // byte flipped. Each of them must count as a mismatch.
  auto file = pattern(5'000);
  auto good = testserver::sha256(file);
  auto flipped = good;
  flipped[31] ^= 1;
  auto shorter = Bytes(good.begin(), good.end() - 1);
  auto longer = good;
  longer.push_back(0);
  for (const auto& hash : {shorter, longer, flipped}) {
    server_->offer_update({.file = file, .hash = hash});
  }
  start_loop();
  // Three mismatched offers and then a fourth request show the client keeps asking after each
  // rejected file.
  ASSERT_TRUE(server_->wait_for_update_requests(4, 15s));
  EXPECT_EQ(count("Hashes do not match, deleting file"), 3u);
  EXPECT_EQ(spawned(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "varagent.update"));
  // The single session proves a mismatch neither closes the connection nor triggers a reconnect.
  EXPECT_EQ(server_->update_sessions(), 1u) << "a mismatch does not end the session";
}

// The announced size is 0, yet three bytes arrive. The client still reads and writes that one
// frame, and the hand-over starts with those bytes in the file.
TEST_F(UpdateClient, SizeZeroStillReadsAndWritesOneFrame) {
  Bytes file = {'x', 'y', 'z'};
  server_->offer_update({.file = file, .size = 0});
  start_loop();
  ASSERT_TRUE(eventually([&] { return spawned() == 1; }));
  EXPECT_EQ(read_bytes(dir_ / "varagent.update"), file);
}

TEST_F(UpdateClient, ACutDownloadIsReportedDeletedAndTheLoopReconnects) {
  // The 200,000 bytes go in 50,000-byte frames and the stream is cut after 100,000, so exactly two
  // frames arrive before the read fails.
  server_->offer_update({.file = pattern(200'000), .cut_after = 100'000, .frame_size = 50'000});
  start_loop();
  ASSERT_TRUE(eventually([&] { return server_->update_sessions() >= 2; }, 15s))
      << testing::PrintToString(messages());
  auto all = messages();
  auto read_error = std::find_if(all.begin(), all.end(), [](const std::string& m) {
    return m.starts_with("Failed to read update data after 100000 of 200000 bytes: ");
  });
  auto mismatch = std::find(all.begin(), all.end(), "Hashes do not match, deleting file");
  ASSERT_NE(read_error, all.end()) << testing::PrintToString(all);
  // The read failure is recorded before the digest-mismatch record.
  EXPECT_LT(read_error, mismatch);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "varagent.update"));
  // The failed read surfaces as a session error and a reconnect, which gives the second session
  // waited for above.
  EXPECT_GE(count_containing("Update client error: "), 1u);
  EXPECT_GE(count("Reconnecting..."), 1u);
  EXPECT_EQ(spawned(), 0u);
}

TEST_F(UpdateClient, UnexpectedAndUndecodableAnswers) {
  // A well-formed message of the wrong kind (the request the client itself sends), followed by a
  // single byte whose variant index is above 2 and so cannot be decoded.
  server_->offer_update({.raw_answer = encode_update_message(RequestUpdate{"a", "b", "c"})});
  server_->offer_update({.raw_answer = Bytes{0x07}});
  start_loop();
  // Waiting for a second session ensures both queued answers have been served.
  ASSERT_TRUE(eventually([&] { return server_->update_sessions() >= 2; }, 15s));
  EXPECT_EQ(
      count("Unexpected packet: RequestUpdate { binary_name: \"a\", triple: \"b\", current_version: \"c\" }"),
      1u);
  EXPECT_EQ(count("Update client error: Wire encoding error: Deserialization of the value failed"), 1u);
}

TEST_F(UpdateClient, AFailedHandOverStartEndsTheSession) {
  // Every spawn fails with "no such file or directory".
  spawn_result_ = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  server_->offer_update({.file = pattern(10)});
  start_loop();
  ASSERT_TRUE(eventually([&] { return server_->update_sessions() >= 2; }, 15s));
  EXPECT_EQ(count("Update client error: IO error: No such file or directory"), 1u);
  // The next session removes the file it left behind and asks again.
  ASSERT_TRUE(server_->wait_for_update_requests(2, 10s));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "varagent.update"));
}

// The silent endpoint announces the update protocol, so the connection is accepted, but nothing
// ever answers it.
TEST_F(UpdateClient, ShutdownEndsTheLoopWhileTheServerIsSilent) {
  // A server node that takes the connection and never answers: the session
  // waits for an answer when the signal comes.
  auto silent = transport::Endpoint::bind(
      runtime_.executor(), transport::testing::config_for(relay_.url(), {std::string(UPDATE_ALPN)}));
  ASSERT_TRUE(silent);
  // The silent node must be registered with the relay before the client dials it. Otherwise the
  // first connect could fail and the loop would sit in its reconnect pause, not in the wait for an
  // answer.
  ASSERT_TRUE(transport::testing::Loop().run(silent->wait_registered(10s)));
  async::spawn(runtime_.executor(),
               update_client_loop(endpoint_, silent->node_id(), "1.0.28", signal_.receiver, options_));
  // Gives the loop time to connect and send its request, so the signal arrives during the wait for
  // an answer.
  std::this_thread::sleep_for(300ms);
  auto before = std::chrono::steady_clock::now();
  stop_loop();
  EXPECT_EQ(count("Client connect loop terminated"), 1u);
  // Five seconds is far below any pause or limit the loop could be waiting on, so the signal must
  // interrupt the wait itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(UpdateClient, ShutdownEndsTheLoopInItsReconnectPause) {
  // Every session fails at once, and the pause after it would last an hour.
  options_.reconnect = std::chrono::hours(1);
  // The executable lookup fails, so each session ends at once with an IO error.
  options_.executable = [] {
    return std::expected<std::filesystem::path, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  };
  start_loop();
  ASSERT_TRUE(eventually([&] { return count_containing("Update client error") > 0; }));
  stop_loop();
  const auto seen = messages();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(seen.end() - 3, seen.end()),
      (std::vector<std::string>{"Update client error: IO error: No such file or directory",
                                "Termination signal received, exiting", "Client connect loop terminated"}));
  // Nothing is reconnecting, so the signal ended the loop inside its hour-long pause.
  EXPECT_EQ(count("Reconnecting..."), 0u);
}

}  // namespace
}  // namespace va::update
