#include "platform/src/os/thread_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <type_traits>

namespace va::platform {

static_assert(std::is_same_v<pthread_t, ThreadId>, "the thread id is held as unsigned long");

namespace {

// A real-time signal: queued apart from the standard ones, so it is neither
// merged with nor taken for a signal that other code of the process uses.
// The C library keeps the first few real-time signals for itself; SIGRTMIN
// is past those.
int wake_signal() {
  return SIGRTMIN + 2;
}

std::atomic<void (*)()> g_handler{nullptr};

void on_wake(int) {
  const int saved = errno;
  if (auto* handler = g_handler.load(std::memory_order_relaxed)) handler();
  errno = saved;
}

}  // namespace

ThreadId current_thread_id() {
  return ::pthread_self();
}

std::expected<void, std::error_code> install_wake_handler(void (*handler)()) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  g_handler.store(handler, std::memory_order_relaxed);
  if (installed) return {};
  struct sigaction action {};
  action.sa_handler = on_wake;
  // Without SA_RESTART: a call the thread waits in (a read of a pipe, an
  // open of a named pipe) ends with EINTR, so that it can look at why it
  // was woken.
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  if (::sigaction(wake_signal(), &action, nullptr) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  installed = true;
  return {};
}

std::expected<void, std::error_code> wake_thread(ThreadId id) {
  if (int rc = ::pthread_kill(id, wake_signal()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  return {};
}

}  // namespace va::platform
