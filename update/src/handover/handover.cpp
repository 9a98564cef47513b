/*
 * Performs the hand-over of a self-update from the downloaded file. update_command checks that
 * EXE's ".update" file is this running executable, then replace_binary stops the service, waits
 * for the old agent to end, backs up EXE, copies the new file over it and starts the service.
 * Service steps go through control_service, which queries the state and then returns, waits, or
 * sends a command and waits. Both kinds of wait poll on this thread using the period and
 * whole-second limit in HandoverOptions. Once the stop has been asked for, every failure passes
 * through one rollback that may restore the backup and always asks for a start.
 */
#include "update/src/handover/handover.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/log/log.hpp"
#include "core/src/value/utf8.hpp"
#include "platform/src/files/files.hpp"
#include "update/src/client/paths.hpp"

namespace va::update {
namespace {

using platform::ServiceState;

// Wraps a message as a failed HandoverResult; every step here gives up through this.
HandoverResult fail(std::string text) {
  return std::unexpected(HandoverError(std::move(text)));
}

// Strips ASCII whitespace (space, tab, newline, carriage return, form feed, vertical tab) from
// both ends, so an answer such as "MainPID=1234\n" compares and parses as "MainPID=1234".
std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whole seconds since `start`, as the waits count them.
bool within(std::chrono::steady_clock::time_point start, std::chrono::seconds limit) {
  // duration_cast truncates, so with a 30 s limit polling goes on until 30 full seconds have
  // passed: 29.9 s counts as 29.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) < limit;
}

// The PID variable as the log shows it.
std::string env_diagnostic(const char* value) {
  // Null and non-UTF-8 values get a fixed phrase instead of their bytes; a valid value is shown in
  // double quotes, e.g. "1234".
  if (value == nullptr) return "not present";
  if (!is_valid_utf8(value)) return "not valid text";
  std::string out = "\"";
  out += value;
  return out + "\"";
}

std::expected<std::int32_t, HandoverError> find_pid(const std::string& service,
                                                    platform::ServiceManager& services) {
  // The PID variable wins whenever it is valid text: if it then fails to parse, that error is
  // returned and the service manager is not asked. Only a missing or non-UTF-8 variable falls back
  // to the service's main PID.
  const char* env = std::getenv("PID");
  if (env != nullptr && is_valid_utf8(env)) {
    auto pid = parse_pid(env);
    if (!pid) return std::unexpected(HandoverError("Invalid PID format from environment: " + pid.error()));
    return *pid;
  }
  log::warn(kProcessTarget, "Failed to get PID from environment: {}",
            env == nullptr ? "environment variable not found" : "environment variable was not valid text");
  // A failed query becomes an error carrying the manager's message; wait_for_process_exit treats
  // every error from this function as a process already gone.
  auto answer = services.show_main_pid(service);
  if (!answer) return std::unexpected(HandoverError(answer.error().message()));
  return main_pid_from_output(service, *answer);
}

}  // namespace

std::string_view action_text(ServiceAction action) {
  // Any action other than Start reads as "stop".
  return action == ServiceAction::Start ? "start" : "stop";
}

std::expected<std::int32_t, std::string> parse_pid(std::string_view text) {
  // Empty input and a lone sign are rejected before any digit is read.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // The value is built in 64 bits and checked after every digit, so it never nears the 64-bit
  // limit: "2147483648" fails as too large at its last digit, while "-2147483648" passes because
  // -2147483648 is not below INT32_MIN.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + (c - '0');
    if (!negative && value > INT32_MAX)
      return std::unexpected(std::string("number too large to fit in target type"));
    if (negative && -value < INT32_MIN)
      return std::unexpected(std::string("number too small to fit in target type"));
  }
  // Leading zeros are accepted, so "007" gives 7.
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::expected<std::int32_t, HandoverError> main_pid_from_output(const std::string& service,
                                                                const platform::ProgramOutput& answer) {
  // A non-zero exit status fails before the output is looked at.
  if (answer.status != 0) return std::unexpected(HandoverError("Failed to get PID for service " + service));
  const std::string text = utf8_lossy(answer.output);
  std::string_view value = trim(text);
  // The trimmed output must start with "MainPID="; anything else leaves an empty value.
  // "MainPID=1234" gives "1234", while "MainPID=0" or an unexpected answer means the service has
  // no running process.
  constexpr std::string_view prefix = "MainPID=";
  value = value.starts_with(prefix) ? trim(value.substr(prefix.size())) : std::string_view();
  if (value.empty() || value == "0") {
    return std::unexpected(HandoverError("Service " + service + " has no running process"));
  }
  // Values with other characters, e.g. "12ab", fail here with parse_pid's text appended.
  auto pid = parse_pid(value);
  if (!pid)
    return std::unexpected(HandoverError("Invalid PID format for service " + service + ": " + pid.error()));
  return *pid;
}

HandoverResult wait_for_service_state(platform::ServiceManager& services, const std::string& service,
                                      ServiceState target, const HandoverOptions& options) {
  // Each round queries the service, logs its state and returns as soon as it equals target; a
  // failed query ends the wait at once with its diagnostic instead of retrying.
  const auto start = std::chrono::steady_clock::now();
  while (within(start, options.limit)) {
    auto state = services.query(service);
    if (!state) return fail(state.error().diagnostic());
    log::info(kServiceTarget, "Current state: {}", platform::service_state_name(*state));
    if (*state == target) {
      log::info(kServiceTarget, "Service reached target state: {}", platform::service_state_name(*state));
      return {};
    }
    // A full poll period is slept even near the limit, so the wait can run past the limit by up to
    // one poll plus a query.
    std::this_thread::sleep_for(options.poll);
  }
  // Reached only when the limit passes without target being seen; the message names the target
  // state, not the last state seen.
  return fail(
      fmt::format("Timeout waiting for service to reach state: {}", platform::service_state_name(target)));
}

HandoverResult send_service_command(platform::ServiceManager& services, ServiceAction action,
                                    const std::string& service, const HandoverOptions& options) {
  // A rejected command fails at once; an accepted one is followed by a wait for Stopped or
  // Running, and that wait's timeout or query failure is passed back unchanged.
  if (action == ServiceAction::Stop) {
    if (auto sent = services.stop(service); !sent)
      return fail("Failed to send stop command: " + sent.error().diagnostic());
    log::info(kServiceTarget, "Stop command sent to service '{}'", service);
  } else {
    if (auto sent = services.start(service); !sent) {
      return fail("Failed to send start command: " + sent.error().diagnostic());
    }
    log::info(kServiceTarget, "Start command sent to service '{}'", service);
  }
  auto target = action == ServiceAction::Stop ? ServiceState::Stopped : ServiceState::Running;
  if (auto reached = wait_for_service_state(services, service, target, options); !reached) return reached;
  log::info(kServiceTarget, "Service '{}' {} successfully. Waiting to ensure process exits...", service,
            action_text(action));
  return {};
}

HandoverResult control_service(platform::ServiceManager& services, const std::string& service,
                               ServiceAction action, const HandoverOptions& options) {
  const auto text = action_text(action);
  log::info(kServiceTarget, "Attempting to {} service: {}", text, service);
  // The state is queried first so that no command is sent for an action already done or under way.
  // For a stop, Stopped returns success and StopPending only waits; for a start, the same holds
  // for Running and StartPending. Any other state sends the command.
  auto state = services.query(service);
  if (!state) return fail("Failed to query service status: " + state.error().diagnostic());
  const auto done = action == ServiceAction::Start ? ServiceState::Running : ServiceState::Stopped;
  const auto pending =
      action == ServiceAction::Start ? ServiceState::StartPending : ServiceState::StopPending;
  if (*state == done) {
    log::info(kServiceTarget, "Service '{}' is already {}", service, text);
    return {};
  }
  if (*state == pending) {
    log::info(kServiceTarget, "Service '{}' is already in the process of {}", service, text);
    return wait_for_service_state(services, service, done, options);
  }
  return send_service_command(services, action, service, options);
}

std::optional<OldProcess> note_old_process() {
  // Reads PID the same way as find_pid, but a missing, non-text or unparsable value just yields
  // nothing, since the note is optional.
  const char* env = std::getenv("PID");
  if (env == nullptr || !is_valid_utf8(env)) return std::nullopt;
  auto pid = parse_pid(env);
  if (!pid) return std::nullopt;
  // identify_process is asked while the old agent may still run; an empty identity is kept as the
  // sign that the process had already ended.
  return OldProcess{*pid, platform::identify_process(*pid)};
}

HandoverResult wait_for_process_exit(const std::string& service, platform::ServiceManager& services,
                                     const HandoverOptions& options, const std::optional<OldProcess>& noted) {
  log::info(kProcessTarget, "Waiting for process to stop");
  log::info(kProcessTarget, "Getting PID for service {}, env {}", service,
            env_diagnostic(std::getenv("PID")));
  auto pid = find_pid(service, services);
  // No id found, whether from the variable or from the service manager, counts as stopped, so the
  // update goes ahead.
  if (!pid) {
    log::info(kProcessTarget, "Could not get PID for service {}: {}, assuming already stopped", service,
              pid.error().display());
    return {};
  }
  // The id alone may by now name another process: an ended process's id is
  // free for the next one started on the machine.
  auto running = [&] {
    // When the noted id is the one being waited for, only the noted process counts: without an
    // identity it had already ended, so the wait is over at once. A different id is polled by
    // number alone.
    if (noted && noted->pid == *pid) return noted->identity && platform::process_running(*noted->identity);
    return platform::process_running(*pid);
  };
  const auto start = std::chrono::steady_clock::now();
  // Polls until the process is gone or the whole-second limit passes; the timeout becomes an
  // error, which replace_binary answers with a rollback.
  while (within(start, options.limit)) {
    if (!running()) {
      log::info(kProcessTarget, "Process with PID {} has stopped", *pid);
      return {};
    }
    std::this_thread::sleep_for(options.poll);
  }
  return fail(fmt::format("Timeout waiting for process {} (service {}) to stop", *pid, service));
}

HandoverResult replace_binary(const std::string& target, const std::filesystem::path& source,
                              const std::string& service, platform::ServiceManager& services,
                              const HandoverOptions& options) {
  constexpr std::string_view T = kProcessTarget;
  const std::filesystem::path target_path(target);
  // The backup sits beside the target ("varagent" gives "varagent.bak").
  const auto backup = with_extension(target_path, "bak");
  // These flags record how far the copies got. replaced is handed to the final copy by pointer and
  // is read only by roll_back.
  bool backed_up = false;
  bool replaced = false;

  // Once the stop was asked for, nothing may leave the service stopped.
  auto roll_back = [&](HandoverError error) -> HandoverResult {
    log::error(T, "Update failed, rolling back: {}", error.display());
    // The backup is restored only when one was made and the target was already overwritten.
    // Restore and restart failures are only logged; the caller always gets the error that started
    // the rollback.
    if (replaced && backed_up) {
      if (auto ec = platform::copy_file_atomically(backup, target_path)) {
        log::error(T, "Failed to restore original binary from {}: {}", backup.string(), ec.message());
      } else {
        log::info(T, "Restored original binary from {}", backup.string());
      }
    }
    log::info(T, "Starting service {} again", service);
    // The restart goes through control_service, so a service already running or starting gets no
    // second command.
    if (auto started = control_service(services, service, ServiceAction::Start, options); !started) {
      log::error(T, "Failed to start service {} again: {}", service, started.error().display());
    }
    return std::unexpected(std::move(error));
  };

  log::info(T, "Replacing binary {} with {} for service {}", target, source.string(), service);
  // Seen while the old agent still runs: after the stop its id alone proves
  // nothing.
  const auto old_process = note_old_process();
  log::info(T, "Stopping service {}", service);
  // A failed stop rolls back too: nothing has been copied yet, so the rollback only asks the
  // service to start.
  if (auto stopped = control_service(services, service, ServiceAction::Stop, options); !stopped) {
    return roll_back(stopped.error());
  }
  if (auto ended = wait_for_process_exit(service, services, options, old_process); !ended)
    return roll_back(ended.error());

  // A missing source, or one whose mode reads as zero, ends the update before the target is
  // touched.
  auto source_mode = platform::file_mode(source);
  if (!source_mode || !*source_mode) {
    return roll_back(HandoverError("Source file does not exist: " + source.string()));
  }
  // The target is backed up only when it exists. If the backup copy fails, backed_up is still
  // false, so the rollback restores nothing.
  if (auto target_mode = platform::file_mode(target_path); target_mode && *target_mode) {
    if (auto ec = platform::copy_file_atomically(target_path, backup))
      return roll_back(HandoverError(ec.message()));
    backed_up = true;
    log::info(T, "Backed up original binary to {}", backup.string());
  }
  log::info(T, "Copying new binary file into place: {} => {}", source.string(), target);
  if (auto ec = platform::copy_file_atomically(source, target_path, &replaced))
    return roll_back(HandoverError(ec.message()));
  log::info(T, "Successfully replaced binary {}", target);

  log::info(T, "Starting service {}", service);
  // A failed final start rolls back to the old executable and tries a start once more.
  if (auto started = control_service(services, service, ServiceAction::Start, options); !started) {
    return roll_back(started.error());
  }
  log::info(T, "Binary replacement completed successfully for service {}", service);
  return {};
}

HandoverResult update_command(platform::ServiceManager& services, const HandoverOptions& options) {
  constexpr std::string_view T = kCommandsTarget;
  const char* exe = std::getenv("EXE");
  // EXE must be present and UTF-8. Its ".update" sibling is the file being installed, e.g. EXE
  // "varagent" gives "varagent.update".
  if (exe == nullptr) return fail("EXE environment variable is not set");
  if (!is_valid_utf8(exe)) return fail("EXE environment variable is not valid text");
  const std::string target(exe);
  const auto source = with_extension(target, "update");

  // Only the file this process runs from may be copied over EXE: whatever
  // EXE names, its ".update" must be this very executable.
  auto running = options.executable ? options.executable() : platform::current_executable();
  std::error_code ec;
  // equivalent with an error code does not throw. An empty EXE, a path that does not exist or an
  // unknown running executable all refuse the update before any service is touched.
  if (!running || target.empty() || !std::filesystem::equivalent(source, *running, ec) || ec) {
    auto text =
        fmt::format("Refusing to replace {}: {} is not the running executable", target, source.string());
    log::error(T, "{}", text);
    return fail(std::move(text));
  }

  log::info(T, "Updating binary: {} => {}", source.string(), target);
  // The service is the fixed SERVICE_NAME. The result, failed or not, goes back to the caller; a
  // failure is logged first.
  auto replaced = replace_binary(target, source, std::string(SERVICE_NAME), services, options);
  if (!replaced) log::error(T, "Error replacing binary: {}", replaced.error().display());
  return replaced;
}

HandoverResult update_command() {
  // Uses the platform's service manager together with the default poll period and limit.
  auto services = platform::system_service_manager();
  return update_command(*services);
}

}  // namespace va::update
