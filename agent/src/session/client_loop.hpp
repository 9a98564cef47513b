// The client connect loop: builds the scheduler and the client context once
// per run, starts the log clean-up, publishes the agent's identity to
// scripts, and runs sessions one after another until the shutdown signal is
// set. After a failed session it waits 5 seconds before the next attempt,
// moving every event the scheduler produces meanwhile into the event cache
// so that nothing is lost while there is no connection. However the loop
// ends (the shutdown signal, or abandoned from outside), once the session has
// cached what it wrote and was not acknowledged, the scheduler forwards what
// its ended runs emitted and every event then waiting goes to the cache
// behind those, in the order made.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/src/session/session.hpp"
#include "core/src/async/watch.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::session {

struct ClientOptions {
  // The folder of the event cache; the agent data directory's "cache" when
  // absent.
  std::optional<std::filesystem::path> cache_dir;
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  bool log_cleanup = true;
  SessionOptions session;
  // The source kinds the scheduler runs (every kind refused when null); the
  // agent's start-up fills it once with every module's registrations.
  SourceFactoryPtr kinds;
  // Called once with the scheduler's handle when the loop has started it
  // (soak tests and benchmarks read the scheduler's figures through it).
  std::function<void(const SchedulerHandle&)> on_scheduler;
};

// Ends the loop from outside at its next wait, without records of its own
// (the agent run does this on a console interrupt).
class ClientControl {
 public:
  ClientControl();
  void abandon();
  async::WatchReceiver<bool> watcher() const { return rx_; }
  // The session currently running, so that abandon() reaches it too.
  void set_session(std::shared_ptr<SessionControl> session);

 private:
  async::WatchSender<bool> tx_;
  async::WatchReceiver<bool> rx_;
  std::mutex mutex_;
  bool abandoned_ = false;
  std::shared_ptr<SessionControl> session_;
};

asio::awaitable<void> run_client(transport::Endpoint endpoint, transport::NodeId server, std::string uuid,
                                 async::ShutdownReceiver shutdown, ClientOptions options = {},
                                 std::shared_ptr<ClientControl> control = nullptr);

}  // namespace va::session
