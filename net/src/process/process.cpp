/*
 * Runs a program to its end without blocking a thread. `start` spawns the child, then checks its
 * start descriptor and, while the start is pending, awaits readability before checking again.
 * `collect` reads both pipes at once under one byte cap, then awaits the process descriptor and
 * reaps. Both pipe readers share the child's `total_`, `limit_`, `charge_` and `over_limit_`, so
 * `collect` sets the limit and charge before reading. A child destroyed before it was reaped is
 * killed with its group and handed to the process-wide reaper.
 */
#include "net/src/process/process.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>

#include "core/src/log/log.hpp"
#include "platform/src/process/reaper.hpp"
#include "platform/src/process/spawn.hpp"

namespace va::net {

namespace {
// Completion token that returns errors as tuple elements instead of throwing, so each failed wait
// becomes a ProcessError.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The process-wide reaper, with its report as a WARN record.
platform::ChildReaper& reaper() {
  // The report is installed once, on the first call; static initialisation runs once even for
  // concurrent first callers.
  static platform::ChildReaper& shared = []() -> platform::ChildReaper& {
    auto& r = platform::child_reaper();
    r.set_report([](const platform::ReaperCounts& counts) {
      log::warn(
          "process",
          "Programs that did not end when killed: {} so far, {} of them still not ended; they are left "
          "to the system and reaped if they end. Starts refused while held by their disks: {} of a "
          "program whose earlier start is held, {} beyond the {} held starts kept for one disk, {} beyond "
          "the {} held starts kept",
          counts.stuck, counts.stuck_now, counts.refused_program, counts.refused_disk,
          platform::kHeldStartsPerDisk, counts.refused_limit, platform::kHeldStartsLimit);
    });
    return r;
  }();
  return shared;
}

}  // namespace

// The order matters: a capped output wins over any code, then the three start refusals, each
// naming `program`, and otherwise the system's text for `code`.
std::string ProcessError::display() const {
  if (kind == Kind::OutputTooLarge) {
    return "program output exceeds the limit of " + std::to_string(limit) + " bytes";
  }
  if (code == platform::StartRefusal::ProgramHeld) {
    return "Not started: an earlier start of '" + program + "' is still held by its disk";
  }
  if (code == platform::StartRefusal::TooManyHeld) {
    return "Not started: '" + program + "'; " + std::to_string(platform::kHeldStartsLimit) +
           " starts are held by their disks, the most the agent keeps";
  }
  if (code == platform::StartRefusal::DiskHeld) {
    return "Not started: '" + program + "'; " + std::to_string(platform::kHeldStartsPerDisk) +
           " starts are held by its disk, the most the agent keeps for one disk";
  }
  return code.message();
}

ChildProcess::ChildProcess(asio::any_io_executor ex, int pid, int pidfd, int out, int err, int start)
    : pid_(pid), pidfd_(ex, pidfd), start_(ex, start), out_(ex, out), err_(ex, err) {}

ChildProcess::~ChildProcess() {
  // Once `collect` has reaped the child, its pid may already belong to another process, so nothing
  // is killed.
  if (reaped_) return;
  // Abandoned before the exit was seen: end the program and whatever it
  // started. It is reaped on the reaper's own thread: a program in an
  // uninterruptible wait does not end at its SIGKILL, and the thread that
  // drops the run must not wait for it.
  platform::kill_process_group(pid_);
  // `release` gives the descriptor to the reaper, so this object's destruction does not close it.
  reaper().adopt(pid_, pidfd_.release());
}

asio::awaitable<std::expected<std::unique_ptr<ChildProcess>, ProcessError>> ChildProcess::start(
    std::vector<std::string> argv) {
  platform::SpawnRequest request{std::move(argv), false};
  auto spawned = platform::spawn_child(request);
  if (!spawned) {
    ProcessError error{ProcessError::Kind::Start, spawned.error(), 0};
    // Only refusals in the platform's start-refusal category need the program name, because
    // `display` names it only for them.
    if (spawned.error().category() == platform::start_refusal_category()) error.program = request.argv[0];
    co_return std::unexpected(std::move(error));
  }
  // Owned from here: a start given up (or failed) kills the child and leaves
  // it to the reaper.
  std::unique_ptr<ChildProcess> child(new ChildProcess(co_await asio::this_coro::executor, spawned->pid,
                                                       spawned->pidfd, spawned->stdout_fd, spawned->stderr_fd,
                                                       spawned->start_fd));
  // Any error from `start_state` ends the start; `child` is then destroyed unreaped, which kills
  // the program and hands it to the reaper.
  for (;;) {
    auto state = platform::start_state(child->start_.native_handle());
    if (!state) {
      ProcessError error{ProcessError::Kind::Start, state.error(), 0};
      if (state.error().category() == platform::start_refusal_category()) error.program = request.argv[0];
      co_return std::unexpected(std::move(error));
    }
    if (*state == platform::StartState::Started) break;
    auto [ec] = co_await child->start_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    if (ec) co_return std::unexpected(ProcessError{ProcessError::Kind::Io, ec, 0});
  }
  // Closed once started: nothing more is awaited on it.
  child->start_.close();
  co_return child;
}

asio::awaitable<std::expected<std::string, ProcessError>> ChildProcess::read_all(
    asio::posix::stream_descriptor& pipe) {
  std::string data;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    // Data is counted before the error is checked, so bytes delivered together with an error still
    // count.
    if (n > 0) {
      total_ += n;
      // `total_` sums both pipes. With a limit of 100, 60 bytes on out and 50 on err fail at the
      // read that crosses 100. A refused charge fails the same way.
      if (total_ > limit_ || !charged_append(data, std::string_view(buffer, n), charge_.get())) {
        // Killing the group ends the other pipe too, so its reader returns.
        over_limit_ = true;
        platform::kill_process_group(pid_);
        co_return std::unexpected(ProcessError{ProcessError::Kind::OutputTooLarge, {}, limit_});
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ProcessError{ProcessError::Kind::Io, ec, 0});
  }
  co_return data;
}

asio::awaitable<std::expected<ProcessResult, ProcessError>> ChildProcess::collect(
    std::size_t limit, std::shared_ptr<GrowthCharge> charge) {
  using namespace asio::experimental::awaitable_operators;
  limit_ = limit;
  charge_ = std::move(charge);
  // The readers return errors as values and do not throw, so `&&` waits for both. A reader that
  // passes the cap kills the group, which ends the other pipe.
  auto [out, err] = co_await (read_all(out_) && read_all(err_));
  // Closed pipes do not prove the program ended, so the exit is awaited separately on its
  // descriptor.
  auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
  if (ec) co_return std::unexpected(ProcessError{ProcessError::Kind::Io, ec, 0});
  // Ended (its descriptor is readable): this does not wait.
  auto status = platform::reap_child(pidfd_.native_handle());
  // If the reap fails, `reaped_` stays false and the destructor still hands the pid to the reaper.
  reaped_ = status.has_value();
  // Checked before the reader results, so the cap is reported whichever pipe crossed it.
  if (over_limit_) co_return std::unexpected(ProcessError{ProcessError::Kind::OutputTooLarge, {}, limit_});
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  // A status of -1 means the reap failed.
  co_return ProcessResult{std::move(*out), std::move(*err), status.value_or(-1)};
}

asio::awaitable<std::expected<ProcessResult, ProcessError>> run_process(std::vector<std::string> argv,
                                                                        std::size_t limit) {
  auto child = co_await ChildProcess::start(std::move(argv));
  if (!child) co_return std::unexpected(child.error());
  co_return co_await (*child)->collect(limit);
}

}  // namespace va::net
