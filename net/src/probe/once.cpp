#include "net/src/probe/once.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <thread>

#include "core/src/async/runtime.hpp"

namespace va::net::probe {

asio::any_io_executor background_executor() {
  // Never destroyed: the shared objects on it live until the process ends,
  // and no static destructor may race with its thread.
  static asio::io_context* context = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto work = asio::make_work_guard(*ctx);
      async::ScopedExecutor current(ctx->get_executor());
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          async::report_task_failure(std::current_exception());
        }
      }
    }).detach();
    return ctx;
  }();
  return context->get_executor();
}

}  // namespace va::net::probe
