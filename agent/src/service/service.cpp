#include "agent/src/service/service.hpp"

#include "core/src/log/log.hpp"

namespace va::service {

std::string notify_message(ServiceState state) {
  switch (state) {
    case ServiceState::Running: return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=Stop pending";
    case ServiceState::Stopped: return "STATUS=Stopped";
  }
  return {};
}

ControlResult control_handler(Control control, ControlContext& context) {
  if (control != Control::Stop) return ControlResult::NotImplemented;
  context.shutdown.send(true);
  std::lock_guard lock(context.slot->mutex);
  if (context.slot->reporter) (void)context.slot->reporter->report(ServiceState::StopPending);
  return ControlResult::NoError;
}

std::optional<session::ServiceError> service_main(ServiceMainHooks hooks) {
  const auto T = kServiceTarget;
  if (hooks.init_logging) hooks.init_logging();
  log::info(T, "Running service");
  auto signal = async::ShutdownSignal::create();
  auto slot = std::make_shared<StatusSlot>();
  auto context = std::make_shared<ControlContext>(ControlContext{signal.sender, slot});

  auto fail = [&](const ServiceCtlError& e) { log::error(T, "Service failed: {}", e.display()); };
  if (hooks.register_handler) {
    if (auto registered = hooks.register_handler(context); !registered) {
      fail(registered.error());
      return std::nullopt;
    }
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->reporter = hooks.reporter.get();
  }
  if (auto reported = hooks.reporter->report(ServiceState::Running); !reported) {
    fail(reported.error());
    return std::nullopt;
  }

  std::optional<session::ServiceError> failure;
  auto result = hooks.run_service(signal.sender, signal.receiver);
  if (!result) {
    log::error(T, "Failed to start service: {}", result.error().display());
    failure = result.error();
  }
  log::info(T, "Setting service status to Stopped");
  std::expected<void, ServiceCtlError> stopped;
  {
    std::lock_guard lock(slot->mutex);
    stopped = hooks.reporter->report(ServiceState::Stopped);
    slot->reporter = nullptr;
  }
  if (!stopped) fail(stopped.error());
  return failure;
}

}  // namespace va::service
