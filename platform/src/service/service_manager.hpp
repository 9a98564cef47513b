// The operating system's service manager: the agent's service identity
// ("VarnelAgent", described as "Varnel Agent"); installing and removing that
// service; and, as the self-update uses it, querying a service's state,
// asking it to start or stop (without waiting) and asking for its main
// process id. The Linux manager writes a systemd unit and drives the
// `systemctl` program; tests put a fake `systemctl` on PATH or a fake of the
// ServiceManager interface in its place.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/src/process/process.hpp"

namespace va::platform {

inline constexpr std::string_view SERVICE_NAME = "VarnelAgent";
inline constexpr std::string_view SERVICE_DESCRIPTION = "Varnel Agent";

enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused
};

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending",
// "PausePending", "Paused".
std::string_view service_state_name(ServiceState state);

// A failed call into the service manager. Its text is fixed on every system;
// the detail says which call failed and how.
class ServiceManagerError {
 public:
  explicit ServiceManagerError(std::string detail) : detail_(std::move(detail)) {}
  std::string display() const { return "IO error in winapi call"; }
  const std::string& detail() const { return detail_; }
  // "IO error in winapi call: <detail>".
  std::string diagnostic() const { return display() + ": " + detail_; }

 private:
  std::string detail_;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<ServiceState, ServiceManagerError> query(const std::string& service) = 0;
  // Ask for a start or a stop; both return once the request is made.
  virtual std::expected<void, ServiceManagerError> start(const std::string& service) = 0;
  virtual std::expected<void, ServiceManagerError> stop(const std::string& service) = 0;
  // The raw answer to "show <service> --property=MainPID": the exit status
  // and standard output, or the error of starting the program.
  virtual std::expected<ProgramOutput, std::error_code> show_main_pid(const std::string& service) = 0;
};

// The state of a unit's ActiveState text ("active", "inactive", ...);
// an error for a text the manager does not document.
std::expected<ServiceState, ServiceManagerError> state_of_active_state(std::string_view text);

// The manager of this system: `systemctl` found on PATH.
std::unique_ptr<ServiceManager> system_service_manager();

// Installs the service SERVICE_NAME, started with `command` (the executable
// and its arguments), and enables it. Refuses when it exists already. On
// Linux: writes the unit file into $VARAGENT_SYSTEMD_UNIT_DIR (else
// /etc/systemd/system) with XDG_CONFIG_HOME=/var/lib in its environment (a
// service has no $HOME, so its data lives in /var/lib/varagent), then
// reloads and enables it.
std::expected<void, ServiceManagerError> install_service(const std::vector<std::string>& command);

// Stops the service unless it is stopped (polling every second until it
// is), disables and removes it. Fails when it is not installed.
std::expected<void, ServiceManagerError> uninstall_service();

}  // namespace va::platform
