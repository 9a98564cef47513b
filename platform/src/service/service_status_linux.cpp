// Status reports to systemd's notify socket, and SIGTERM as the stop request
// and SIGINT as the console interrupt, taken by a listener thread with
// sigwait (the signals are blocked in every other thread of the run).
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/src/service/service_status.hpp"

namespace va::platform {
namespace {

class NotifySocketReporter : public StatusReporter {
 public:
  std::expected<void, ServiceManagerError> report(ServiceState state) override {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return {};
    std::string path(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
      return std::unexpected(ServiceManagerError("NOTIFY_SOCKET too long"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
      addr.sun_path[0] = '\0';  // an abstract socket name
    } else {
      ++len;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ServiceManagerError(std::string("socket: ") + std::strerror(errno)));
    std::string message = notify_message(state);
    ssize_t sent =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    int err = errno;
    ::close(fd);
    if (sent < 0) return std::unexpected(ServiceManagerError(std::string("notify: ") + std::strerror(err)));
    return {};
  }
};

// SIGTERM is the stop request, SIGINT the console interrupt; SIGUSR2 tells
// the listener to end.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

std::string notify_message(ServiceState state) {
  switch (state) {
    case ServiceState::Running: return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=Stop pending";
    case ServiceState::Stopped: return "STATUS=Stopped";
    default: return {};
  }
}

std::unique_ptr<StatusReporter> notify_socket_reporter() {
  return std::make_unique<NotifySocketReporter>();
}

struct StopRequests::Impl {
  sigset_t previous;
  std::atomic<bool> ending{false};
  std::thread thread;
};

StopRequests::StopRequests() : impl_(std::make_unique<Impl>()) {
  sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &impl_->previous);
}

void StopRequests::listen(std::function<void()> on_stop, std::function<void()> on_interrupt) {
  impl_->thread =
      std::thread([impl = impl_.get(), on_stop = std::move(on_stop), on_interrupt = std::move(on_interrupt)] {
        sigset_t set = stop_signals();
        for (;;) {
          int sig = 0;
          if (::sigwait(&set, &sig) != 0) continue;
          if (sig == SIGUSR2 && impl->ending) return;
          if (sig == SIGTERM && on_stop) on_stop();
          if (sig == SIGINT && on_interrupt) on_interrupt();
        }
      });
}

StopRequests::~StopRequests() {
  // Ignored while still blocked everywhere: one pending now is discarded,
  // and none can take its default action once the mask is restored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGINT, &ignore, nullptr);
  if (impl_->thread.joinable()) {
    impl_->ending = true;
    ::pthread_kill(impl_->thread.native_handle(), SIGUSR2);
    impl_->thread.join();
  }
  ::pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace va::platform
