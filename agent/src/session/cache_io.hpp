// CacheIo: the event cache's file work, done by a thread that does nothing
// else, so that a cache folder on a disk that stops answering holds that
// thread and the coroutine that waits for it, never a thread of the runtime:
// the items, the scheduler and the other sessions go on while it waits.
//
// One thread and one queue: jobs run one at a time, in the order they were
// posted, so the file sees its writes and reads in the order the session and
// the client connect loop made them.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/src/async/handback.hpp"

namespace va::session {

class CacheIo {
 public:
  CacheIo();
  // Joins the thread when it is idle; one the disk holds in a job is left to
  // finish that job on its own (it owns what the job needs).
  ~CacheIo();
  CacheIo(const CacheIo&) = delete;
  CacheIo& operator=(const CacheIo&) = delete;

  // Runs `job` on the cache's thread after the jobs posted before it and
  // answers its result; the coroutine waits without holding its thread. The
  // job owns what it touches: a coroutine destroyed while it runs leaves it
  // nothing to dangle. Without a thread (none could be started) the job runs
  // here. A job that throws (no memory for the whole file's text, say)
  // answers `failed(what)`, called here with the failure's text, and the
  // thread goes on with the next job.
  template <typename F, typename Failed>
  asio::awaitable<std::invoke_result_t<F&>> run(F job, Failed failed) {
    using R = std::invoke_result_t<F&>;
    auto outcome = std::make_shared<Outcome<R>>();
    if (!state_) {
      outcome->run(job);
    } else {
      // A named initiation: a temporary of the co_await expression that owns
      // resources is not safe with every compiler's coroutines.
      auto initiate = [this, outcome, job = std::move(job)](auto handler) mutable {
        asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
        auto completion = std::make_shared<async::ForeignCompletion>(
            executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        post([outcome, job = std::move(job), completion]() mutable {
          outcome->run(job);
          completion->complete();
        });
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                            asio::use_awaitable);
    }
    if (!outcome->value) co_return R(failed(std::string_view(outcome->failure.data())));
    co_return std::move(*outcome->value);
  }

 private:
  // A job's result, or why it failed: kept without allocating, as the
  // failure may be that no memory was left.
  template <typename R>
  struct Outcome {
    std::optional<R> value;
    std::array<char, 160> failure{};

    template <typename F>
    void run(F& job) noexcept {
      try {
        value.emplace(job());
      } catch (const std::bad_alloc&) {
        set_failure(failure, "not enough memory");
      } catch (const std::exception& e) {
        set_failure(failure, e.what());
      } catch (...) {
        set_failure(failure, "an unknown failure");
      }
    }
  };
  static void set_failure(std::array<char, 160>& failure, const char* what) noexcept;

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> jobs;
    bool busy = false;
    bool ending = false;
  };

  void post(std::move_only_function<void()> job);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace va::session
