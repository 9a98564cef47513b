// The Linux service entry: a foreground run whose stop request is SIGTERM,
// taken by a listener thread with sigwait (the signal is blocked in every
// other thread of the run), and status reports to systemd's notify socket.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/src/logging/logging.hpp"
#include "agent/src/service/service.hpp"

namespace va::service {
namespace {

class NotifySocketReporter : public StatusReporter {
 public:
  std::expected<void, ServiceCtlError> report(ServiceState state) override {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return {};
    std::string path(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
      return std::unexpected(ServiceCtlError("NOTIFY_SOCKET too long"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
      addr.sun_path[0] = '\0';  // an abstract socket name
    } else {
      ++len;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ServiceCtlError(std::string("socket: ") + std::strerror(errno)));
    std::string message = notify_message(state);
    ssize_t sent =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    int err = errno;
    ::close(fd);
    if (sent < 0) return std::unexpected(ServiceCtlError(std::string("notify: ") + std::strerror(err)));
    return {};
  }
};

// Takes SIGTERM as the stop request until it is told to end (by SIGUSR2).
class StopListener {
 public:
  explicit StopListener(std::shared_ptr<ControlContext> context) {
    thread_ = std::thread([this, context] {
      sigset_t set = signals();
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2 && ending_) return;
        if (sig == SIGTERM) control_handler(Control::Stop, *context);
      }
    });
  }
  ~StopListener() {
    ending_ = true;
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    return set;
  }

 private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StatusReporter> notify_socket_reporter() {
  return std::make_unique<NotifySocketReporter>();
}

std::expected<void, std::string> run_service_dispatcher(SourceFactoryPtr kinds) {
  // Every thread the run starts inherits the blocked mask, so SIGTERM
  // reaches only the listener's sigwait.
  sigset_t set = StopListener::signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);

  std::unique_ptr<StopListener> listener;
  ServiceMainHooks hooks;
  hooks.init_logging = [] { agent::logging::init_logging("varagent"); };
  hooks.run_service = [kinds = std::move(kinds)](async::ShutdownSender tx, async::ShutdownReceiver rx) {
    session::AgentOptions options;
    options.client.kinds = kinds;
    return session::run_service(std::move(tx), std::move(rx), std::move(options));
  };
  hooks.reporter = notify_socket_reporter();
  hooks.register_handler = [&listener](std::shared_ptr<ControlContext> context) {
    listener = std::make_unique<StopListener>(std::move(context));
    return std::expected<void, ServiceCtlError>();
  };
  auto failure = service_main(std::move(hooks));
  listener.reset();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure) return std::unexpected(failure->display());
  return {};
}

}  // namespace va::service
