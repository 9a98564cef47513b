// The bound of the orderly stop. A stop (the service manager's request, or
// the console interrupt) ends the run in well under a second: every wait of
// the run watches the shutdown signal, and the script thread is waited for at
// most 500 ms. Yet the environment can hold a step for good: a thread blocked
// in a call that no signal ends, a status report to a service manager that no
// longer reads its socket. So once a stop has begun, a watch ends the process
// when the stop has not ended it within kStopBound, with a WARN record that
// names the step of the stop that had not finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace va::session {

// From the stop request to the end of the process's orderly stop. Well past
// what the orderly steps take (the scheduler's last flush 300 ms, the script
// thread 500 ms, the cache's drain well under a second on a healthy disk),
// so that the watch never cuts a drain that is only slow: the events it
// writes would be lost.
inline constexpr std::chrono::milliseconds kStopBound{3000};

// Names the step of the stop that begins now: the text (which must live for
// the whole process, a literal) is what the record names should the stop not
// end within its bound. Cheap, and harmless with no watch installed.
void stop_step(const char* step);

// Starts the installed watch's bound, if a watch is installed and has not
// started yet; the stop requests call it as they come.
void arm_stop_bound();

// The process's watch: installed from construction to destruction (one at a
// time). Nothing happens until it is armed; `bound` after that, unless it was
// destroyed first, it logs the record and calls `on_expiry` on its own
// thread (the program ends the process there; a test records the call).
class StopWatch {
 public:
  StopWatch(std::chrono::milliseconds bound, std::function<void()> on_expiry);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  void arm();

 private:
  std::chrono::milliseconds bound_;
  std::function<void()> on_expiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace va::session
