/*
 * Gives each service state its fixed name and turns a systemd unit's ActiveState text into a
 * ServiceState. Several texts map to one state, and any text not listed is an error.
 */
#include "platform/src/service/service_manager.hpp"

namespace va::platform {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  return "Unknown";
}

std::expected<ServiceState, ServiceManagerError> state_of_active_state(std::string_view text) {
  // The output of `systemctl show --value` ends in a newline, so the text is trimmed at both ends
  // first. For example, " active\r\n" compares equal to "active".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text == "active" || text == "reloading" || text == "refreshing") return ServiceState::Running;
  if (text == "activating") return ServiceState::StartPending;
  if (text == "deactivating") return ServiceState::StopPending;
  if (text == "inactive" || text == "failed" || text == "maintenance") return ServiceState::Stopped;
  // Any other text, an empty one included, becomes an error that quotes the text rather than a
  // guessed state.
  return std::unexpected(ServiceManagerError("unknown service state '" + std::string(text) + "'"));
}

}  // namespace va::platform
