// The hand-over process of a self-update (`varagent update`). Running from the
// downloaded "<executable>.update", it stops the service, waits until the old
// agent process (PID) has ended, keeps the old executable (EXE) as
// "<executable>.bak", puts its own file in place of EXE and starts the
// service again.
//
// Beyond the plain sequence it is careful where a failure would hurt:
// - it refuses an EXE whose ".update" file is not its own running
//   executable, so a crafted environment cannot make it overwrite another
//   file;
// - it notes the old process's identity (id and start time) before the stop,
//   so that once the old agent has ended, another process later given the
//   same id is not waited for in its place;
// - every copy goes through a temporary file in the destination's folder
//   that is flushed and renamed over the destination, so a crash at any
//   moment leaves a complete executable;
// - once the service has been asked to stop, a failed step restores the
//   backup (when the executable was already replaced) and starts the service
//   again, so a remote agent is never left stopped; the original error is
//   still returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/src/process/process.hpp"
#include "platform/src/service/service_manager.hpp"

namespace va::update {

using platform::SERVICE_NAME;
inline constexpr std::string_view kCommandsTarget = "agent::commands";
inline constexpr std::string_view kProcessTarget = "update::process";
inline constexpr std::string_view kServiceTarget = "update::windows";

enum class ServiceAction { Start, Stop };
// "start" and "stop".
std::string_view action_text(ServiceAction action);

// Every failure of the hand-over: one message.
class HandoverError {
 public:
  explicit HandoverError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }

 private:
  std::string text_;
};

using HandoverResult = std::expected<void, HandoverError>;

struct HandoverOptions {
  // Poll period and limit of the waits for a service state and for the old
  // process; the limit is counted in whole seconds.
  std::chrono::milliseconds poll{500};
  std::chrono::seconds limit{30};
  // The running executable; empty means the real one (tests substitute it).
  std::function<std::expected<std::filesystem::path, std::error_code>()> executable;
};

// The body of `varagent update`: reads EXE, checks that its ".update" file is
// this process's executable, and replaces EXE for the service "VarnelAgent".
HandoverResult update_command();
HandoverResult update_command(platform::ServiceManager& services, const HandoverOptions& options = {});

HandoverResult replace_binary(const std::string& target, const std::filesystem::path& source,
                              const std::string& service, platform::ServiceManager& services,
                              const HandoverOptions& options = {});

// The old agent as found before the service is asked to stop: the id in
// PID and, while that process still runs, its identity (none: it had ended
// already). Nothing when PID is missing or not a valid id.
struct OldProcess {
  std::int32_t pid = 0;
  std::optional<platform::ProcessIdentity> identity;
};
std::optional<OldProcess> note_old_process();

// Waits until the process named by PID (or, without PID, the service's main
// process) has ended. No usable id counts as already ended. When `noted`
// holds that id, the wait follows the noted process itself: a process now
// under its id that is not it counts as ended.
HandoverResult wait_for_process_exit(const std::string& service, platform::ServiceManager& services,
                                     const HandoverOptions& options = {},
                                     const std::optional<OldProcess>& noted = std::nullopt);

HandoverResult control_service(platform::ServiceManager& services, const std::string& service,
                               ServiceAction action, const HandoverOptions& options = {});
HandoverResult send_service_command(platform::ServiceManager& services, ServiceAction action,
                                    const std::string& service, const HandoverOptions& options = {});
HandoverResult wait_for_service_state(platform::ServiceManager& services, const std::string& service,
                                      platform::ServiceState target, const HandoverOptions& options = {});

// A process id in decimal: an optional sign, then digits only, within a
// signed 32-bit range. The error is the parse failure's text.
std::expected<std::int32_t, std::string> parse_pid(std::string_view text);

// The service's main process id from the answer to
// "systemctl show <service> --property=MainPID".
std::expected<std::int32_t, HandoverError> main_pid_from_output(const std::string& service,
                                                                const platform::ProgramOutput& answer);

}  // namespace va::update
