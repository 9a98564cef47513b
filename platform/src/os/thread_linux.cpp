/*
 * Runs threads through pthreads with a chosen stack size: the body is moved to the heap and handed
 * to thread_main, which runs it and then frees it. JoinableThread holds the pthread id and a
 * started flag that moves transfer and join clears, so a thread is joined at most once. Detached
 * threads are created while every signal is blocked.
 */
#include "platform/src/os/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace va::platform {

static_assert(std::is_same_v<pthread_t, unsigned long>, "the thread id is held as unsigned long");

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Starts the thread; its id in `thread`.
std::error_code start(std::size_t stack_size, std::function<void()> body, pthread_t& thread) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::system_category()};
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  // Allocated before pthread_create so the thread gets a stable pointer; on any failure the
  // unique_ptr still frees it on return.
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return {rc, std::system_category()};
  arg.release();  // the thread owns it now
  return {};
}

}  // namespace

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // Joins the thread this object held first, so it is not dropped unjoined.
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

JoinableThread::~JoinableThread() {
  join();
}

std::expected<JoinableThread, std::error_code> JoinableThread::start(std::size_t stack_size,
                                                                     std::function<void()> body) {
  pthread_t thread;
  // Qualified so that the free helper is found rather than this static member of the same name.
  if (auto ec = platform::start(stack_size, std::move(body), thread)) return std::unexpected(ec);
  JoinableThread joinable;
  joinable.handle_ = thread;
  joinable.started_ = true;
  return joinable;
}

bool start_detached_thread(std::size_t stack_size, void* (*body)(void*), void* arg) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the creator's mask; restoring previous afterwards leaves only the new
  // thread fully blocked.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void JoinableThread::join() {
  if (!started_) return;
  started_ = false;
  pthread_join(handle_, nullptr);
}

}  // namespace va::platform
