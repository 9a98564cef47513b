// The service manager through `systemctl`. Start and stop are sent with
// --no-block: the caller polls the state itself, with its own time limit.
#include <fmt/format.h>

#include "platform/src/servicectl/service_manager.hpp"

namespace va::platform {
namespace {

// A ServiceManager that drives the systemctl program. Start and stop return once the job is
// queued; query maps the ActiveState text to a state.
class Systemctl : public ServiceManager {
 public:
  std::expected<ServiceState, ServiceManagerError> query(const std::string& service) override {
    // Asks for the bare ActiveState value, which is trimmed and mapped. An unknown text is an
    // error.
    auto out = call({"show", service, "--property=ActiveState", "--value"});
    if (!out) return std::unexpected(out.error());
    return state_of_active_state(*out);
  }
  std::expected<void, ServiceManagerError> start(const std::string& service) override {
    auto out = call({"start", "--no-block", service});
    if (!out) return std::unexpected(out.error());
    return {};
  }
  std::expected<void, ServiceManagerError> stop(const std::string& service) override {
    auto out = call({"stop", "--no-block", service});
    if (!out) return std::unexpected(out.error());
    return {};
  }
  std::expected<ProgramOutput, std::error_code> show_main_pid(const std::string& service) override {
    // The result is returned raw: a nonzero exit status is not turned into an error here.
    return run_captured({"systemctl", "show", service, "--property=MainPID"});
  }

 private:
  // Puts "systemctl" in front of the arguments. A failure to start or a nonzero status becomes an
  // error naming the full command; otherwise standard output is returned.
  static std::expected<std::string, ServiceManagerError> call(std::vector<std::string> args) {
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
};

}  // namespace

// Each call makes a new client, which holds no state.
std::unique_ptr<ServiceManager> system_service_manager() {
  return std::make_unique<Systemctl>();
}

}  // namespace va::platform
