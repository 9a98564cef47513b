#include "platform/src/os/thread.hpp"

#include <pthread.h>

#include <memory>

namespace va::platform {

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::error_code start_detached_thread(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::system_category()};
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return {rc, std::system_category()};
  arg.release();  // the thread owns it now
  return {};
}

}  // namespace va::platform
