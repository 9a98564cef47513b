// The agent as a service: its identity ("VarnelAgent", described as "Varnel
// Agent"), the service entry that sets up logging, reports the service
// running, runs the agent until it stops and reports it stopped, the
// control handler through which the service manager asks for a stop, and
// the commands that install and remove the service.
//
// On Linux the agent runs in the foreground under systemd: SIGTERM is the
// stop request, SIGINT stays the console interrupt, status reports go to
// the notify socket named by NOTIFY_SOCKET (nowhere when it is unset), and
// installation writes a unit file and drives `systemctl`.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/session/agent_run.hpp"
#include "core/src/async/watch.hpp"

namespace va::service {

inline constexpr std::string_view SERVICE_NAME = "VarnelAgent";
inline constexpr std::string_view SERVICE_DESCRIPTION = "Varnel Agent";
inline constexpr std::string_view kServiceTarget = "agent::windows";

// A failed call into the service manager. Its text is fixed; the detail
// says which call failed and how.
class ServiceCtlError {
 public:
  explicit ServiceCtlError(std::string detail) : detail_(std::move(detail)) {}
  std::string display() const { return "IO error in winapi call"; }
  const std::string& detail() const { return detail_; }
  // "IO error in winapi call: <detail>".
  std::string diagnostic() const { return display() + ": " + detail_; }

 private:
  std::string detail_;
};

enum class ServiceState { Running, StopPending, Stopped };

// Where status reports go.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual std::expected<void, ServiceCtlError> report(ServiceState state) = 0;
};

// Reports to systemd's notify socket ($NOTIFY_SOCKET, a path or an abstract
// name starting with "@"); without the variable every report succeeds and
// goes nowhere.
std::unique_ptr<StatusReporter> notify_socket_reporter();
// The datagram text of a state ("READY=1\nSTATUS=Running", ...).
std::string notify_message(ServiceState state);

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

// Stop: sets the shutdown signal and reports stop pending (a failed report
// is ignored). Anything else: not implemented, nothing done.
ControlResult control_handler(Control control, ControlContext& context);

struct ServiceMainHooks {
  std::function<void()> init_logging;
  std::function<session::ServiceResult(async::ShutdownSender, async::ShutdownReceiver)> run_service;
  std::unique_ptr<StatusReporter> reporter;
  // Called once registration is done, with the handler's context; the Linux
  // entry starts its SIGTERM listener here.
  std::function<std::expected<void, ServiceCtlError>(std::shared_ptr<ControlContext>)> register_handler;
};

// The service entry. Returns the error of the agent's run, if any, so that
// the process can end with a failure status (a service manager's restart
// policy relies on it).
std::optional<session::ServiceError> service_main(ServiceMainHooks hooks);

// `run` (and a command line without subcommand): the service entry in the
// foreground with SIGTERM as the stop request, running the source kinds of
// `kinds`. Fails with the agent run's error text when the run ended with an
// error.
std::expected<void, std::string> run_service_dispatcher(SourceFactoryPtr kinds);

// The unit file's folder: $VARAGENT_SYSTEMD_UNIT_DIR when set, else
// /etc/systemd/system.
std::string unit_dir();
// The unit file for an executable.
std::string unit_file_text(const std::string& executable);

// Write the unit (command line: the executable beside this one named
// "varagent", no arguments), reload and enable it; prints "Service installed
// successfully". Refuses when the unit exists already.
std::expected<void, ServiceCtlError> install_service();
// Stops the service unless it is stopped (polling every second until it
// is), disables and removes it; prints "Service uninstalled successfully".
std::expected<void, ServiceCtlError> uninstall_service();

// Runs a program found on PATH with its standard output captured.
struct ProgramResult {
  int status = -1;
  std::string output;
};
std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv);

}  // namespace va::service
