#include "net/src/probe/probe.hpp"

#include <asio/strand.hpp>
#include <limits>

#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/probe/once.hpp"

namespace va::net::probe {

std::chrono::steady_clock::duration limit_from_seconds(uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  // The deadline must fit beside the clock's current reading as well.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto max_ticks = std::numeric_limits<Duration::rep>::max() - now.count();
  constexpr auto ticks_per_second = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  if (seconds > static_cast<uint64_t>(max_ticks / ticks_per_second)) {
    return std::chrono::duration_cast<Duration>(kFarDeadline);
  }
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<int64_t>(seconds)));
}

asio::awaitable<ProbeResult> run_with_deadline(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<ProbeResult> body) {
  // A limit of 0 has passed at the first check, however fast the body would be.
  if (limit <= std::chrono::steady_clock::duration::zero())
    co_return std::unexpected(std::string(kDeadlineElapsed));
  auto result = co_await async::with_timeout(limit, std::move(body));
  if (!result) co_return std::unexpected(std::string(kDeadlineElapsed));
  co_return std::move(*result);
}

void spawn_task(asio::awaitable<void> task) {
  auto ex = async::current_executor();
  spawn_task(ex ? *ex : background_executor(), std::move(task));
}

void spawn_task(const asio::any_io_executor& where, asio::awaitable<void> task) {
  // Posted: the caller (the scheduler) returns before any of the run has
  // run, however its first step goes.
  async::spawn_posted(asio::make_strand(where), std::move(task));
}

}  // namespace va::net::probe
