// A client connect loop run on a test's runtime against a fake server, with
// its scheduler's handle taken as the loop makes it: the rig of the tests
// that stop a loop while it works.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/src/main/kinds.hpp"
#include "agent/src/session/client_loop.hpp"
#include "agent/tests/session/fake_server.hpp"
#include "collector/src/events/queued_events.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "transport/tests/transport/harness.hpp"

namespace va::session::testing {

// What such a test's loop runs with: its cache in `cache_dir`, the agent's
// source kinds, no log clean-up and a fixed host description.
inline ClientOptions stop_test_options(const std::filesystem::path& cache_dir) {
  ClientOptions options;
  options.cache_dir = cache_dir;
  options.log_cleanup = false;
  options.kinds = agent::agent_kinds();
  options.session.host_info = [] { return HostInfo{}; };
  return options;
}

class RunningClient {
 public:
  // Starts run_client on `runtime` and waits (up to 10 s) for its scheduler.
  RunningClient(async::Runtime& runtime, transport::Endpoint endpoint, transport::NodeId server,
                std::string uuid, ClientOptions options)
      : runtime_(runtime) {
    options.on_scheduler = [this](const SchedulerHandle& h) {
      std::lock_guard lock(mutex_);
      scheduler_ = h;
    };
    done = asio::co_spawn(runtime.executor(),
                          run_client(std::move(endpoint), server, std::move(uuid), signal.receiver,
                                     std::move(options), control),
                          asio::use_future);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handle() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  std::optional<SchedulerHandle> handle() {
    std::lock_guard lock(mutex_);
    return scheduler_;
  }

  // Lets go of the test's copy of the handle (before the endpoint closes).
  void drop_handle() {
    std::lock_guard lock(mutex_);
    scheduler_.reset();
  }

  // The scheduler's count of runs that have ended.
  std::uint64_t completed_runs() {
    auto [tx, rx] = async::oneshot<SchedulerStats>();
    handle()->send(command::GetStats{std::move(tx)});
    auto got = asio::co_spawn(runtime_.executor(), rx.recv(), asio::use_future).get();
    return got ? got->completed_runs : 0;
  }

  async::ShutdownSignal signal = async::ShutdownSignal::create();
  std::shared_ptr<ClientControl> control = std::make_shared<ClientControl>();
  // Ready once run_client has returned.
  std::future<void> done;

 private:
  async::Runtime& runtime_;
  std::mutex mutex_;
  std::optional<SchedulerHandle> scheduler_;
};

// The fixture of those tests: the log captured, a relay, the fake server
// behind it and the runtime the loop runs on.
class ClientLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<FakeServer>(loop_.executor(), relay_.url()); }
  void TearDown() override { server_.reset(); }

  // The end of a loop the test has stopped: every charge of the room comes
  // back (a run in progress at the stop ends soon after), then the test's
  // handle is let go and the endpoint closed.
  void expect_charges_back_and_close(RunningClient& client, transport::Endpoint& endpoint) {
    using namespace std::chrono_literals;
    const auto empty_until = std::chrono::steady_clock::now() + 30s * test::kSanitizerSlowdown;
    while (queued_events().used() != 0 && std::chrono::steady_clock::now() < empty_until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(queued_events().used(), 0u) << "every charge given back";
    client.drop_handle();
    asio::co_spawn(runtime_.executor(), endpoint.close(), asio::use_future).wait_for(5s);
  }

  log::ScopedCapture capture_{log::Level::Info};
  transport::testing::RelayRunner relay_;
  transport::testing::Loop loop_;
  async::Runtime runtime_{4};
  std::unique_ptr<FakeServer> server_;
};

}  // namespace va::session::testing
