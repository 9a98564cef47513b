// The service entry and its control handler with a recording status
// reporter.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "agent/src/service/service.hpp"
#include "core/src/log/log.hpp"

namespace va::service {
namespace {

using namespace std::chrono_literals;

// The reported states, shared with the test: service_main destroys the
// reporter it was given before it returns.
struct StateLog {
  // Guards the state list: Recorder::report appends under it, and reports can come both from the
  // thread that runs control_handler and from service_main's own thread.
  std::mutex mutex;
  std::vector<ServiceState> states;
  // Copies the list under the lock, so the test compares a stable vector instead of one that a
  // late report could still change.
  std::vector<ServiceState> snapshot() {
    std::lock_guard lock(mutex);
    return states;
  }
};

// Appends each reported state to the shared log; with fail set it refuses every report and records
// nothing, which is how the last test makes the Running report fail.
struct Recorder : StatusReporter {
  explicit Recorder(std::shared_ptr<StateLog> log) : log(std::move(log)) {}
  // Shared ownership keeps the recorded states alive after service_main has destroyed this
  // reporter.
  std::shared_ptr<StateLog> log;
  bool fail = false;
  std::expected<void, ServiceCtlError> report(ServiceState state) override {
    std::lock_guard lock(log->mutex);
    if (fail) return std::unexpected(ServiceCtlError("refused"));
    log->states.push_back(state);
    return {};
  }
};

// Keeps only the service target's messages, in logging order, so records from other targets cannot
// disturb the comparisons.
std::vector<std::string> messages(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.entries()) {
    if (e.target == kServiceTarget) out.push_back(e.message);
  }
  return out;
}

// Running is reported before the run starts; the run's error is then logged, Stopped is reported,
// and the same error comes back from service_main.
TEST(ServiceEntry, FailedRunIsLoggedReportedStoppedAndReturned) {
  log::ScopedCapture capture;
  auto states = std::make_shared<StateLog>();
  auto recorder = std::make_unique<Recorder>(states);
  ServiceMainHooks hooks;
  hooks.reporter = std::move(recorder);
  hooks.run_service = [](async::ShutdownSender, async::ShutdownReceiver) -> session::ServiceResult {
    return std::unexpected(session::ServiceError::missing_node_id());
  };
  // The result holds a value only when there is a failure to return; a clean run yields an empty
  // result, as the later tests check.
  auto failure = service_main(std::move(hooks));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->display(), "No node ID specified in config");
  EXPECT_EQ(
      messages(capture.sink()),
      (std::vector<std::string>{"Running service", "Failed to start service: No node ID specified in config",
                                "Setting service status to Stopped"}));
  EXPECT_EQ(states->snapshot(), (std::vector<ServiceState>{ServiceState::Running, ServiceState::Stopped}));
}

TEST(ServiceEntry, StopRequestSetsTheSignalAndReportsStopPending) {
  log::ScopedCapture capture;
  auto states = std::make_shared<StateLog>();
  auto recorder = std::make_unique<Recorder>(states);
  std::shared_ptr<ControlContext> context;
  ServiceMainHooks hooks;
  hooks.reporter = std::move(recorder);
  // Keeps the context that service_main registers, so the stopper thread can drive control_handler
  // with it; an empty expected means registration succeeded.
  hooks.register_handler = [&context](std::shared_ptr<ControlContext> c) {
    context = std::move(c);
    return std::expected<void, ServiceCtlError>();
  };
  hooks.run_service = [&context](async::ShutdownSender,
                                 async::ShutdownReceiver rx) -> session::ServiceResult {
    // Interrogate answers NotImplemented and reports nothing, while Stop answers NoError, sets the
    // shutdown flag and reports StopPending, the middle state expected below.
    std::thread stopper([&context] {
      EXPECT_EQ(control_handler(Control::Interrogate, *context), ControlResult::NotImplemented);
      EXPECT_EQ(control_handler(Control::Stop, *context), ControlResult::NoError);
    });
    while (!rx.value()) std::this_thread::sleep_for(5ms);
    stopper.join();
    return {};
  };
  EXPECT_FALSE(service_main(std::move(hooks)).has_value());
  EXPECT_EQ(states->snapshot(), (std::vector<ServiceState>{ServiceState::Running, ServiceState::StopPending,
                                                           ServiceState::Stopped}));
  EXPECT_EQ(messages(capture.sink()),
            (std::vector<std::string>{"Running service", "Setting service status to Stopped"}));
}

// Without a registered reporter the StatusSlot is fresh, yet Stop still answers NoError and sets
// the shutdown flag.
TEST(ServiceEntry, StopBeforeRegistrationSetsTheFlagWithoutAReport) {
  auto signal = async::ShutdownSignal::create();
  ControlContext context{signal.sender, std::make_shared<StatusSlot>()};
  EXPECT_EQ(control_handler(Control::Stop, context), ControlResult::NoError);
  EXPECT_TRUE(signal.receiver.value());
}

// When the Running report is refused, the failure is logged as "Service failed", run_service is
// never called, Stopped is not logged, and service_main returns an empty result.
TEST(ServiceEntry, FailedRunningReportSkipsTheRun) {
  log::ScopedCapture capture;
  auto recorder = std::make_unique<Recorder>(std::make_shared<StateLog>());
  recorder->fail = true;
  bool ran = false;
  ServiceMainHooks hooks;
  hooks.reporter = std::move(recorder);
  hooks.run_service = [&ran](async::ShutdownSender, async::ShutdownReceiver) -> session::ServiceResult {
    ran = true;
    return {};
  };
  EXPECT_FALSE(service_main(std::move(hooks)).has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(messages(capture.sink()),
            (std::vector<std::string>{"Running service", "Service failed: IO error in winapi call"}));
}

}  // namespace
}  // namespace va::service
