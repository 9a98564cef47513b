// The agent as a service: the service entry that sets up logging, reports the
// service running, runs the agent until it stops and reports it stopped, the
// control handler through which the service manager asks for a stop, and
// the commands that install and remove the service. The operating system's
// side (status reports, stop requests, the service manager) is in
// platform/src/service.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/session/agent_run.hpp"
#include "core/src/async/watch.hpp"
#include "platform/src/service/service_status.hpp"

namespace va::service {

using platform::SERVICE_DESCRIPTION;
using platform::SERVICE_NAME;
inline constexpr std::string_view kServiceTarget = "agent::windows";

// A failed call into the service manager ("IO error in winapi call").
using ServiceCtlError = platform::ServiceManagerError;
using platform::ServiceState;
using platform::StatusReporter;

// The status-handle slot shared by the service entry and the control
// handler: empty until registration is done.
struct StatusSlot {
  std::mutex mutex;
  StatusReporter* reporter = nullptr;
};

struct ControlContext {
  async::ShutdownSender shutdown;
  std::shared_ptr<StatusSlot> slot;
};

enum class Control { Stop, Interrogate, Shutdown, Other };
enum class ControlResult { NoError, NotImplemented };

// Stop: starts the stop's bound (session::arm_stop_bound), sets the shutdown
// signal and reports stop pending (a failed report is ignored). Anything else: not implemented, nothing done.
ControlResult control_handler(Control control, ControlContext& context);

struct ServiceMainHooks {
  std::function<void()> init_logging;
  std::function<session::ServiceResult(async::ShutdownSender, async::ShutdownReceiver)> run_service;
  std::unique_ptr<StatusReporter> reporter;
  // Called once registration is done, with the handler's context; the
  // dispatcher starts listening for stop requests here.
  std::function<std::expected<void, ServiceCtlError>(std::shared_ptr<ControlContext>)> register_handler;
};

// The service entry. Returns the error of the agent's run, if any, so that
// the process can end with a failure status (a service manager's restart
// policy relies on it).
std::optional<session::ServiceError> service_main(ServiceMainHooks hooks);

// How the program ends (the host's end of every run).
using EndRun = void (*)(int status);

// `run` (and a command line without subcommand): the service entry in the
// foreground with the service manager's stop requests going to the control
// handler and the console interrupt to the run, both handled until the
// process ends, running the source kinds of `kinds`. Fails with the agent
// run's error text when the run ended with an error. A stop that makes no
// progress for session::kStopBound, or has not ended within
// session::kStopCeiling, ends the process through `end_run` with status 0.
std::expected<void, std::string> run_service_dispatcher(SourceFactoryPtr kinds, EndRun end_run);

// Installs the service, started as the executable beside this one named
// "varagent" with the `run` subcommand; prints "Service installed
// successfully". Refuses when the service exists already.
std::expected<void, ServiceCtlError> install_service();
// Stops the service unless it is stopped, disables and removes it; prints
// "Service uninstalled successfully".
std::expected<void, ServiceCtlError> uninstall_service();

}  // namespace va::service
