// Running a program to its end on the asio loop: started through the platform's spawn (argv, no shell,
// standard input on /dev/null, its own process group), the start awaited as any other step (a program on a
// disk that does not answer holds its child, never a thread of the agent), both output pipes read at once,
// the exit awaited through a process descriptor. Output is capped; a child whose run is abandoned (a
// deadline cancelled the wait) is killed with its process group and handed to the process-wide reaper,
// which reaps it once it has ended: nothing waits for it, and no zombie outlives it. One that does not end
// when killed is counted in a WARN record now and then.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/util/growth_charge.hpp"

namespace va::net {

inline constexpr std::size_t kProcessOutputLimit = 16 * 1024 * 1024;

struct ProcessResult {
  std::string out;
  std::string err;
  int status = 0;  // exit status, 128 + signal number when killed
};

struct ProcessError {
  enum class Kind { Start, Io, OutputTooLarge };
  Kind kind = Kind::Io;
  std::error_code code;
  std::size_t limit = 0;
  // The program, for a start refused while starts are held by their disks.
  std::string program;

  // The operating system's text; for a capped output, or a start refused
  // while starts are held, a sentence saying so.
  std::string display() const;
};

class ChildProcess {
 public:
  // Starts the program on the calling coroutine's executor; argv[0] names
  // it (a bare name is looked up in PATH). Ends once the program runs, or
  // with the start's error (the system's text: no such program, not allowed
  // to run it). A caller that gives up on the start (a deadline) drops the
  // child as it would a running one.
  static asio::awaitable<std::expected<std::unique_ptr<ChildProcess>, ProcessError>> start(
      std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Reads both outputs to their end (together at most `limit` bytes) and
  // waits for the exit. Going over the limit kills the program and fails.
  // When `charge` is given, the outputs' buffers are charged to it as they
  // grow, and its refusal fails as going over the limit does.
  asio::awaitable<std::expected<ProcessResult, ProcessError>> collect(
      std::size_t limit = kProcessOutputLimit, std::shared_ptr<GrowthCharge> charge = nullptr);

 private:
  ChildProcess(asio::any_io_executor ex, int pid, int pidfd, int out, int err, int start);
  asio::awaitable<std::expected<std::string, ProcessError>> read_all(asio::posix::stream_descriptor& pipe);

  int pid_;
  bool reaped_ = false;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor start_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  std::size_t total_ = 0;
  std::size_t limit_ = kProcessOutputLimit;
  std::shared_ptr<GrowthCharge> charge_;
  bool over_limit_ = false;
};

// start + collect in one call.
asio::awaitable<std::expected<ProcessResult, ProcessError>> run_process(
    std::vector<std::string> argv, std::size_t limit = kProcessOutputLimit);

}  // namespace va::net
