// Installing and removing the service through systemd: a unit file in the
// unit folder and `systemctl` for reload, enable, stop, state and disable.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/src/service/service.hpp"

// The process environment, passed to posix_spawnp so that systemctl runs with the agent's own
// variables, PATH included.
extern char** environ;

namespace va::service {
namespace {

std::string unit_name() {
  return std::string(SERVICE_NAME) + ".service";
}

std::filesystem::path unit_path() {
  return std::filesystem::path(unit_dir()) / unit_name();
}

// A systemd command-line word: quoted when it holds a blank, a quote or a
// backslash, with those escaped.
std::string systemd_quote(const std::string& word) {
  // Words without a blank, quote or backslash go unchanged, e.g. /usr/bin/varagent; "/opt/my
  // dir/varagent" becomes the word wrapped in double quotes, with any inner double quote or
  // backslash preceded by a backslash.
  if (word.find_first_of(" \t\n\"'\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::expected<std::string, ServiceCtlError> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  // The joined text only names the command in error messages; run_program gets the separate words,
  // so no shell splits or expands them.
  std::string command = fmt::format("{}", fmt::join(args, " "));
  auto result = run_program(args);
  if (!result) return std::unexpected(ServiceCtlError(command + ": " + result.error()));
  if (result->status != 0) {
    return std::unexpected(ServiceCtlError(fmt::format("{} exited with status {}", command, result->status)));
  }
  return result->output;
}

std::expected<std::string, ServiceCtlError> active_state() {
  auto out = systemctl({"show", "--property=ActiveState", "--value", unit_name()});
  if (!out) return out;
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return out;
}

// Any other state, such as active, activating or deactivating, counts as still running, and
// uninstall then stops the unit and waits.
bool is_stopped(const std::string& state) {
  return state == "inactive" || state == "failed";
}

}  // namespace

std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Both ends are close-on-exec; dup2 gives the child a stdout without that flag, so fd 1 is the
  // only pipe end the child keeps.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(std::string("cannot start: ") + std::strerror(rc));
  }
  ProgramResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      // Output is kept only while under 1 MiB (it can pass that by up to one 4096-byte read), but
      // reading goes on so the child never blocks on a full pipe.
      if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit gives its code; a kill by signal 15 gives 128 + 15 = 143; any other wait status gives
  // 128.
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

std::string unit_dir() {
  // An empty VARAGENT_SYSTEMD_UNIT_DIR counts as unset.
  if (const char* dir = std::getenv("VARAGENT_SYSTEMD_UNIT_DIR"); dir && *dir) return dir;
  return "/etc/systemd/system";
}

std::string unit_file_text(const std::string& executable) {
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
      "ExecStart={} run\n"
      "KillMode=process\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      SERVICE_DESCRIPTION, systemd_quote(executable));
}

std::expected<void, ServiceCtlError> install_service() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ServiceCtlError("executable path: " + ec.message()));
  // The unit starts the file named varagent in this program's own folder, whatever this program's
  // own file name is.
  const std::string executable = (self.parent_path() / "varagent").string();

  const auto path = unit_path();
  if (std::filesystem::exists(path, ec)) {
    return std::unexpected(ServiceCtlError(fmt::format("the service {} exists already", SERVICE_NAME)));
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << unit_file_text(executable);
    out.flush();
    if (!out) return std::unexpected(ServiceCtlError("cannot write " + path.string()));
  }
  // The reload comes first so that enable finds the new unit.
  if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  if (auto r = systemctl({"enable", unit_name()}); !r) return std::unexpected(r.error());
  std::fputs("Service installed successfully\n", stdout);
  std::fflush(stdout);
  return {};
}

std::expected<void, ServiceCtlError> uninstall_service() {
  const auto path = unit_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(ServiceCtlError(fmt::format("the service {} does not exist", SERVICE_NAME)));
  }
  auto state = active_state();
  if (!state) return std::unexpected(state.error());
  if (!is_stopped(*state)) {
    if (auto r = systemctl({"stop", unit_name()}); !r) return std::unexpected(r.error());
    // Polls once a second, with no limit, until the state reads inactive or failed or systemctl
    // fails.
    for (;;) {
      state = active_state();
      if (!state) return std::unexpected(state.error());
      if (is_stopped(*state)) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // The unit is disabled while its file still exists; the file goes only afterwards.
  if (auto r = systemctl({"disable", unit_name()}); !r) return std::unexpected(r.error());
  // remove returns false when the file is already gone, which fails here too, possibly with an
  // empty error message.
  if (!std::filesystem::remove(path, ec) || ec) {
    return std::unexpected(ServiceCtlError("cannot remove " + path.string() + ": " + ec.message()));
  }
  // This reload makes systemd drop the unit whose file was just removed.
  if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
  std::fputs("Service uninstalled successfully\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace va::service
