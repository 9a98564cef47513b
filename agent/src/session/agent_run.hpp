// The run of the agent: `run_service` turns the configuration into the
// inputs of a run (uuid, the server's node id), builds the multi-threaded
// runtime and blocks on `run_agent`, which binds the transport endpoint with
// the relay, starts the update client loop and runs the client connect loop
// until the shutdown signal or a console interrupt (Ctrl-C), then waits for
// the update loop's end (it watches the same signal) and closes the
// endpoint. Log records use the target "agent::service".
#pragma once

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "agent/src/config/config.hpp"
#include "agent/src/server_address/node_id.hpp"
#include "agent/src/session/client_loop.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/watch.hpp"
#include "transport/src/transport/node_id.hpp"

namespace va::session {

class ServiceError {
 public:
  enum class Kind { ConfigLoad, MissingUuid, MissingNodeId, InvalidNodeId, Runtime, Bind };

  static ServiceError config_load(const agent::ConfigError& e) { return {Kind::ConfigLoad, e.display()}; }
  static ServiceError missing_uuid() { return {Kind::MissingUuid, {}}; }
  static ServiceError missing_node_id() { return {Kind::MissingNodeId, {}}; }
  static ServiceError invalid_node_id(const agent::NodeIdError& e) {
    return {Kind::InvalidNodeId, e.display()};
  }
  static ServiceError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
  static ServiceError bind(std::string text) { return {Kind::Bind, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Failed to load config file: ...", "No UUID specified in config", "No
  // node ID specified in config", "Failed to parse node ID: ...", "Failed to
  // create async runtime: ...", "Failed to bind endpoint: ...".
  std::string display() const;

 private:
  ServiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using ServiceResult = std::expected<void, ServiceError>;

struct AgentOptions {
  ClientOptions client;
  // Listen for Ctrl-C (SIGINT); tests that run in-process turn it off.
  bool console_interrupt = true;
  // Registers the interrupt with the signal set (tests make it fail).
  std::function<std::error_code(asio::signal_set&)> add_interrupt;
  // The console interrupt as the caller's own listener sees it (the
  // service's, which keeps the signal handled until the process ends); when
  // set, run_agent installs no listener of its own.
  std::optional<async::WatchReceiver<bool>> interrupt;
  // The configuration loader (tests give their own).
  std::function<std::expected<agent::Config, agent::ConfigError>()> load_config;
};

asio::awaitable<ServiceResult> run_agent(std::string uuid, transport::NodeId server,
                                         async::ShutdownSender shutdown_tx,
                                         async::ShutdownReceiver shutdown_rx, AgentOptions options = {});

// Ends the process-wide clients and background tasks in their order (the
// script thread, the sources' SNMP client, the runtime's threads, the HTTP
// loop, the background context, then the script thread's objects) once
// `run_agent` is over; the caller then destroys `runtime`. Final: none of
// them starts again in this process.
void stop_shared_work(async::Runtime& runtime);

// Blocks the calling thread for the whole run, then stops everything it
// started (`stop_shared_work`) and destroys its runtime.
ServiceResult run_service(async::ShutdownSender shutdown_tx, async::ShutdownReceiver shutdown_rx,
                          AgentOptions options = {});

}  // namespace va::session
