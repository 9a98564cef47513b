// The agent run: the configuration checks of run_service, and run_agent
// ending on a console interrupt or on the shutdown signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "agent/src/session/agent_run.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;

// The UUID is checked before the node ID, and the node ID must be lowercase hex for exactly 32
// bytes: 62 characters give 31 bytes, 66 give 33, 63 fail as an odd length at index 62, and the
// 'A' at index 10 is an invalid symbol.
TEST(RunService, RefusesIncompleteConfigurations) {
  const std::string good = std::string(64, 'a');
  struct Case {
    const char* name;
    std::expected<agent::Config, agent::ConfigError> config;
    std::string expected;
  };
  // Wraps the two optional fields in a successful load result, so each case can leave either field
  // out.
  auto cfg = [](std::optional<std::string> uuid, std::optional<std::string> node) {
    return std::expected<agent::Config, agent::ConfigError>(agent::Config{std::move(uuid), std::move(node)});
  };
  const std::vector<Case> cases = {
      {"uuid checked first", cfg(std::nullopt, std::nullopt), "No UUID specified in config"},
      {"no node id", cfg("u", std::nullopt), "No node ID specified in config"},
      {"upper-case digit", cfg("u", std::string(10, 'a') + "A" + std::string(53, 'a')),
       "Failed to parse node ID: Invalid hex string: invalid symbol at 10"},
      {"odd length", cfg("u", std::string(63, 'a')),
       "Failed to parse node ID: Invalid hex string: invalid length at 62"},
      {"short", cfg("u", std::string(62, 'a')), "Failed to parse node ID: Expected 32 bytes, got 31"},
      {"long", cfg("u", std::string(66, 'a')), "Failed to parse node ID: Expected 32 bytes, got 33"},
      {"empty", cfg("u", std::string()), "Failed to parse node ID: Expected 32 bytes, got 0"},
      {"load failure", std::unexpected(agent::ConfigError::deserialize("bad key")),
       "Failed to load config file: Deserialize error: bad key"},
  };
  for (const auto& c : cases) {
    auto signal = async::ShutdownSignal::create();
    AgentOptions options;
    // Replaces reading the config file, so the configuration checks run on the case's value alone.
    options.load_config = [&c] { return c.config; };
    // A fresh signal for each case keeps one case's state out of the next.
    auto result = run_service(signal.sender, signal.receiver, options);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.expected) << c.name;
  }
}

// A real relay, a fake server reached through it, and a per-process temporary cache directory; the
// environment variable points the agent at the same relay.
class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VARAGENT_RELAY_URL", relay_.relay().url().c_str(), 1);
    server_ = std::make_unique<testing::FakeServer>(loop_.executor(), relay_.url());
    dir_ = std::filesystem::temp_directory_path() / ("va-agent-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The server goes first, while the relay and the directory it may still use are in place.
    server_.reset();
    ::unsetenv("VARAGENT_RELAY_URL");
    std::filesystem::remove_all(dir_);
  }
  // console_interrupt decides whether run_agent listens for SIGINT; the cache goes to the
  // temporary directory, and log cleanup is turned off.
  AgentOptions options(bool interrupt) {
    AgentOptions o;
    o.console_interrupt = interrupt;
    o.client.cache_dir = dir_;
    o.client.log_cleanup = false;
    return o;
  }

  log::ScopedCapture capture_{log::Level::Info};
  transport::testing::RelayRunner relay_;
  transport::testing::Loop loop_;
  // run_agent coroutines are spawned on this executor and awaited through futures.
  async::Runtime runtime_{4};
  std::unique_ptr<testing::FakeServer> server_;
  std::filesystem::path dir_;
};

// Waits for the announce so the client is connected, then raises SIGINT. The run returns success
// within 10 s and sets the shutdown signal. It logs "Received SIGINT" and "Exiting...", the agent
// client loop writes no end record, the update loop ends once, and the peer sees an end with code
// 0.
TEST_F(AgentRun, ConsoleInterruptAbandonsTheClientSetsTheSignalAndReturns) {
  auto signal = async::ShutdownSignal::create();
  auto watcher = signal.receiver;
  auto done =
      asio::co_spawn(runtime_.executor(),
                     run_agent("u-int", server_->node_id(), signal.sender, signal.receiver, options(true)),
                     asio::use_future);
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<wire::msg::AgentAnnounce>());
  // Delivers SIGINT to this process, where run_agent's listener catches it.
  std::raise(SIGINT);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_TRUE(watcher.value()) << "the interrupt sets the shutdown signal";
  auto entries = capture_.sink().entries();
  std::vector<std::string> service;
  for (auto& e : entries) {
    if (e.target == "agent::service") service.push_back(e.message);
  }
  EXPECT_EQ(service, (std::vector<std::string>{"Received SIGINT", "Exiting..."}));
  // The abandoned client loop writes none of its own end records.
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "agent::client"), 0u);
  // The update loop sees the signal wherever it waits, and the run has waited
  // for its end before returning.
  EXPECT_EQ(capture_.sink().count("Termination signal received, exiting", "update::client"), 1u);
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "update::client"), 1u);
  auto end = peer->wait_end();
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("code 0"), std::string::npos) << *end;
}

TEST_F(AgentRun, WithoutAnInterruptListenerTheRunGoesOnUntilTheShutdownSignal) {
  auto signal = async::ShutdownSignal::create();
  auto o = options(true);
  // The hook makes adding the interrupt listener fail with operation_not_permitted.
  o.add_interrupt = [](asio::signal_set&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  auto done = asio::co_spawn(runtime_.executor(),
                             run_agent("u-nolisten", server_->node_id(), signal.sender, signal.receiver, o),
                             asio::use_future);
  auto peer = server_->accept();
  ASSERT_TRUE(peer) << "the run goes on without the listener";
  ASSERT_TRUE(peer->next_of<wire::msg::AgentAnnounce>());
  // Still running after 300 ms: a failed listener is logged once and does not end the run.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(capture_.sink().count_containing("Failed to listen for the console interrupt"), 1u);
  // Only the shutdown signal ends this run, and no SIGINT is ever reported.
  signal.sender.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(capture_.sink().count("Received SIGINT"), 0u);
}

// With no interrupt listener, the shutdown signal alone ends the run: each client loop logs its
// end once, and the peer's end carries code 0 and reason Shutdown.
TEST_F(AgentRun, ShutdownSignalEndsTheRunWithSuccess) {
  auto signal = async::ShutdownSignal::create();
  auto done =
      asio::co_spawn(runtime_.executor(),
                     run_agent("u-stop", server_->node_id(), signal.sender, signal.receiver, options(false)),
                     asio::use_future);
  auto peer = server_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_of<wire::msg::AgentAnnounce>());
  signal.sender.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "agent::client"), 1u);
  EXPECT_EQ(capture_.sink().count("Client connect loop terminated", "update::client"), 1u);
  auto end = peer->wait_end();
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("code 0, reason Shutdown"), std::string::npos) << *end;
}

}  // namespace
}  // namespace va::session
