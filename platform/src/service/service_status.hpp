// The running service's side of the service manager: status reports and
// stop requests. On Linux the agent runs in the foreground under systemd:
// status reports go to the notify socket named by NOTIFY_SOCKET (nowhere
// when it is unset), and SIGTERM is the stop request while SIGINT stays the
// console interrupt.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/src/service/service_manager.hpp"

namespace va::platform {

// Where status reports go.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual std::expected<void, ServiceManagerError> report(ServiceState state) = 0;
};

// Reports to systemd's notify socket ($NOTIFY_SOCKET, a path or an abstract
// name starting with "@"); without the variable every report succeeds and
// goes nowhere.
std::unique_ptr<StatusReporter> notify_socket_reporter();
// The datagram text of a state the service reports: "READY=1\nSTATUS=Running",
// "STOPPING=1\nSTATUS=Stop pending", "STATUS=Stopped".
std::string notify_message(ServiceState state);

// The service manager's stop requests (SIGTERM) and the console interrupt
// (SIGINT). From construction to destruction they reach no thread but the
// listener: threads started in between inherit that, so create this before
// the run starts its threads. The destructor ignores both for the rest of
// the process (the stop is over: a late one must change nothing, and never
// end the process by its default action), then ends the listener and
// restores the calling thread's signal mask.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Calls `on_stop` for every stop request and `on_interrupt` for every
  // console interrupt from now on (on a thread of its own). Called at most
  // once.
  void listen(std::function<void()> on_stop, std::function<void()> on_interrupt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace va::platform
