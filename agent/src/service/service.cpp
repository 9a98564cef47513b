/*
 * Runs the agent as a foreground service. run_service_dispatcher builds the hooks and calls
 * service_main, which sets up logging, registers the stop listener and reports Running. It then
 * runs the agent until it stops and reports Stopped. The control handler and service_main share a
 * StatusSlot under its mutex: the handler reports StopPending only while a reporter is set, and
 * service_main clears it together with the Stopped report. install_service and uninstall_service
 * wrap the platform calls and print a success line.
 */
#include "agent/src/service/service.hpp"

#include <cstdio>

#include "agent/src/logging/logging.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/process/process.hpp"
#include "platform/src/service/service_manager.hpp"

namespace va::service {

ControlResult control_handler(Control control, ControlContext& context) {
  // Only a stop request acts; interrogate, shutdown and other controls change nothing.
  if (control != Control::Stop) return ControlResult::NotImplemented;
  // The bound is armed before the signal is sent, so the stop's time limit covers the shutdown the
  // signal starts.
  session::arm_stop_bound();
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
      // A failed registration or Running report returns no run error, so the agent is never
      // started and the dispatcher reports success.
      return std::nullopt;
    }
  }
  {
    std::lock_guard lock(slot->mutex);
    // The reporter is published before the Running report, so a stop arriving from here on can
    // report StopPending.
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
  session::stop_step("the status report to the service manager");
  {
    std::lock_guard lock(slot->mutex);
    stopped = hooks.reporter->report(ServiceState::Stopped);
    // Clearing the reporter under the same lock as the Stopped report means the handler cannot
    // report StopPending after Stopped.
    slot->reporter = nullptr;
  }
  if (!stopped) fail(stopped.error());
  // Only the run's error reaches the caller; a failed Stopped report is logged and nothing more.
  return failure;
}

std::expected<void, std::string> run_service_dispatcher(SourceFactoryPtr kinds, EndRun end_run) {
  // Outlives the stop requests' listener, whose end it bounds too.
  session::StopWatch watch(session::kStopBound, session::kStopCeiling, [end_run] { end_run(0); });
  // Taken before the run starts its threads, so that the stop requests and
  // the console interrupt reach only the listener, until the process ends.
  platform::StopRequests stops;
  // The console interrupt reaches the run through its own watch in the run's options, apart from
  // the service shutdown signal.
  auto [interrupt_tx, interrupt_rx] = async::watch(false);
  ServiceMainHooks hooks;
  hooks.init_logging = [] { agent::logging::init_logging("varagent"); };
  hooks.run_service = [kinds = std::move(kinds), interrupt = interrupt_rx](async::ShutdownSender tx,
                                                                           async::ShutdownReceiver rx) {
    session::AgentOptions options;
    options.client.kinds = kinds;
    options.interrupt = interrupt;
    return session::run_service(std::move(tx), std::move(rx), std::move(options));
  };
  hooks.reporter = platform::notify_socket_reporter();
  // The lambda captures `stops` by reference, which holds because service_main returns before
  // `stops` leaves scope.
  hooks.register_handler = [&stops, interrupt = interrupt_tx](std::shared_ptr<ControlContext> context) {
    stops.listen([context] { control_handler(Control::Stop, *context); },
                 [interrupt] {
                   session::arm_stop_bound();
                   interrupt.send(true);
                 });
    return std::expected<void, ServiceCtlError>();
  };
  auto failure = service_main(std::move(hooks));
  session::stop_step("the listener of stop requests");
  if (failure) return std::unexpected(failure->display());
  return {};
}

std::expected<void, ServiceCtlError> install_service() {
  auto self = platform::current_executable();
  if (!self) return std::unexpected(ServiceCtlError("executable path: " + self.error().message()));
  // The service starts the sibling file named varagent, whatever this executable's own file name
  // is.
  const std::string executable = (self->parent_path() / "varagent").string();
  // A failed install returns the platform's error and prints nothing.
  if (auto done = platform::install_service({executable, "run"}); !done) return done;
  std::fputs("Service installed successfully\n", stdout);
  std::fflush(stdout);
  return {};
}

std::expected<void, ServiceCtlError> uninstall_service() {
  if (auto done = platform::uninstall_service(); !done) return done;
  std::fputs("Service uninstalled successfully\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace va::service
