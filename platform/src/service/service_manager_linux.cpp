// The service manager through systemd: a unit file in the unit folder and
// the `systemctl` program. The self-update's start and stop are sent with
// --no-block (it polls the state itself, with its own time limit); removing
// the service stops it and waits.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/src/service/service_manager.hpp"

namespace va::platform {
namespace {

// Runs systemctl with `args`, which is taken by value so the program name can be put in front. A
// program that cannot be started and a nonzero exit status both become errors carrying the full
// command line, such as "systemctl stop VarnelAgent.service exited with status 5". Standard output
// is returned only on status 0.
std::expected<std::string, ServiceManagerError> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  auto result = run_captured(args);
  if (!result) return std::unexpected(ServiceManagerError(command + ": " + result.error().message()));
  if (result->status != 0) {
    return std::unexpected(
        ServiceManagerError(fmt::format("{} exited with status {}", command, result->status)));
  }
  return std::move(result->output);
}

class Systemctl : public ServiceManager {
 public:
  std::expected<ServiceState, ServiceManagerError> query(const std::string& service) override {
    // Asks for the bare ActiveState value. state_of_active_state trims the trailing newline and
    // maps the text.
    auto out = systemctl({"show", service, "--property=ActiveState", "--value"});
    if (!out) return std::unexpected(out.error());
    return state_of_active_state(*out);
  }
  std::expected<void, ServiceManagerError> start(const std::string& service) override {
    // With --no-block, systemctl returns once the job is queued. Success therefore means only that
    // the request was accepted, not that the unit is running.
    auto out = systemctl({"start", "--no-block", service});
    if (!out) return std::unexpected(out.error());
    return {};
  }
  std::expected<void, ServiceManagerError> stop(const std::string& service) override {
    auto out = systemctl({"stop", "--no-block", service});
    if (!out) return std::unexpected(out.error());
    return {};
  }
  std::expected<ProgramOutput, std::error_code> show_main_pid(const std::string& service) override {
    // Unlike the other calls, a nonzero exit status is not an error here. The raw status and
    // output go back for the caller to read.
    return run_captured({"systemctl", "show", service, "--property=MainPID"});
  }
};

std::string unit_name() {
  return std::string(SERVICE_NAME) + ".service";
}

std::string unit_dir() {
  // An unset or empty variable falls back to the system unit folder.
  if (const char* dir = std::getenv("VARAGENT_SYSTEMD_UNIT_DIR"); dir && *dir) return dir;
  return "/etc/systemd/system";
}

std::filesystem::path unit_path() {
  return std::filesystem::path(unit_dir()) / unit_name();
}

// A systemd command-line word: quoted when it holds a blank, a quote or a
// backslash, with those escaped.
std::string systemd_quote(const std::string& word) {
  // A word with no blank, quote or backslash stays bare. Otherwise it is wrapped in double quotes,
  // so `/opt/va agent` becomes `"/opt/va agent"` and `a"b` becomes `"a\"b"`.
  if (word.find_first_of(" \t\n\"'\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw newline would end the ExecStart line, so it is written as the two characters \n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string unit_file_text(const std::vector<std::string>& command) {
  std::vector<std::string> words;
  for (const auto& word : command) words.push_back(systemd_quote(word));
  // With Type=notify and NotifyAccess=main, systemd counts the service as started only when the
  // main process sends READY=1. KillMode=process limits the stop signal to that process.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "Environment=XDG_CONFIG_HOME=/var/lib\n"
      "ExecStart={}\n"
      "KillMode=process\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      SERVICE_DESCRIPTION, fmt::join(words, " "));
}

// The unit's ActiveState text, trailing blanks removed.
std::expected<std::string, ServiceManagerError> active_state() {
  // The text is kept raw apart from trailing newlines and spaces, so is_stopped compares it
  // directly.
  auto out = systemctl({"show", "--property=ActiveState", "--value", unit_name()});
  if (!out) return out;
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return out;
}

// Only these two count as stopped. "deactivating" keeps uninstall_service polling.
bool is_stopped(const std::string& state) {
  return state == "inactive" || state == "failed";
}

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() {
  return std::make_unique<Systemctl>();
}

std::expected<void, ServiceManagerError> install_service(const std::vector<std::string>& command) {
  const auto path = unit_path();
  std::error_code ec;
  // An existence check that errors answers false, so the install goes on and any problem shows up
  // when writing.
  if (std::filesystem::exists(path, ec)) {
    return std::unexpected(ServiceManagerError(fmt::format("the service {} exists already", SERVICE_NAME)));
  }
  // A failed install takes back what it did, so that nothing is left that
  // a later install would stumble on and no uninstall could remove.
  // `loaded`: the service manager has read the unit (and may have enabled it).
  auto undo = [&](ServiceManagerError error, bool loaded) -> std::expected<void, ServiceManagerError> {
    // The unit is disabled while its file still exists, and the reload comes after the removal so
    // the manager forgets the unit.
    if (loaded) (void)systemctl({"disable", unit_name()});
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (loaded) (void)systemctl({"daemon-reload"});
    return std::unexpected(std::move(error));
  };
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Nothing has been written yet, so there is nothing to undo.
    if (!out) return std::unexpected(ServiceManagerError("cannot write " + path.string()));
    out << unit_file_text(command);
    // Flushing inside the block surfaces a write error while the stream is still open, so the
    // partial file is removed by undo.
    out.flush();
    if (!out) return undo(ServiceManagerError("cannot write " + path.string()), false);
  }
  // After a failed reload the manager has not read the unit, so undo only removes the file. After
  // a failed enable it has read it, so undo also disables the unit and reloads.
  if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error(), false);
  if (auto r = systemctl({"enable", unit_name()}); !r) return undo(r.error(), true);
  return {};
}

std::expected<void, ServiceManagerError> uninstall_service() {
  const auto path = unit_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(ServiceManagerError(fmt::format("the service {} does not exist", SERVICE_NAME)));
  }
  auto state = active_state();
  if (!state) return std::unexpected(state.error());
  // The stop is sent without --no-block. The loop then polls once a second, with no time limit,
  // until the state is inactive or failed.
  if (!is_stopped(*state)) {
    if (auto r = systemctl({"stop", unit_name()}); !r) return std::unexpected(r.error());
    for (;;) {
      state = active_state();
      if (!state) return std::unexpected(state.error());
      if (is_stopped(*state)) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (auto r = systemctl({"disable", unit_name()}); !r) return std::unexpected(r.error());
  // A false answer (the file was already gone) fails as well as an error reported in `ec`.
  if (!std::filesystem::remove(path, ec) || ec) {
    return std::unexpected(ServiceManagerError("cannot remove " + path.string() + ": " + ec.message()));
  }
  // The final reload drops the removed unit from the manager's view.
  if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace va::platform
