// The bound of the orderly stop. A stop (the service manager's request, or
// the console interrupt) ends the run in well under a second on a healthy
// disk: every wait of the run watches the shutdown signal, and the script
// thread is waited for at most 500 ms. Its one long step is the cache of
// what the server has not acknowledged and what still waits (up to the
// 64 MiB room), which a slow disk (a card, a network file system) may take
// many seconds to write: that step is never cut while it makes progress.
// Yet the environment can hold a step for good: a thread blocked in a call
// that no signal ends, a cache folder that stops answering, a status report
// to a service manager that no longer reads its socket. So once a stop has
// begun, a watch ends the process when the stop has made no progress for
// kStopBound, or has not ended within kStopCeiling, with a WARN record that
// names the step that held it and an ERROR record that counts the events
// the stop had not cached. These, and a step's records during the stop that
// count events it lost or discarded (WARN and ERROR), also go to standard
// error: the log's disk may be the very one that holds the stop, and what
// the log's queue holds at the end is lost with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace va::session {

// How long a stop may go without progress. Well past what the orderly steps
// take (the scheduler's last flush 300 ms, the script thread 500 ms), and a
// cache write that makes progress at all reports some within it.
inline constexpr std::chrono::milliseconds kStopBound{3000};
// How long a stop may take however it progresses: well under a service
// manager's own stop time-out (90 s by default for systemd), so that the
// process ends with its records rather than with SIGKILL.
inline constexpr std::chrono::milliseconds kStopCeiling{60000};

// Names the step of the stop that begins now: the text (which must live for
// the whole process, a literal) is what the record names should the stop be
// cut. Cheap, and harmless with no watch installed.
void stop_step(const char* step);

// Starts the installed watch's bound, if a watch is installed and has not
// started yet; the stop requests call it as they come.
void arm_stop_bound();

// --- what the stop would lose ---
//
// The ledger knows at every moment, from before the stop, how many accepted
// events are not yet durable, so that a cut at any step counts each of them:
// those the scheduler has not forwarded and those waiting in the event
// channel (StopWaitingCount), and those the client side holds (taken from the
// channel, written to the link and not acknowledged, in a batch on their way
// to the cache). An event is held before it leaves the channel and is let go
// only once it is durable or counted elsewhere, so that no moment finds it
// counted nowhere (counted twice for a moment is harmless: such an event is
// found whole in the cache, or with the server).

// `n` more events held: taken (or about to be taken) from the channel, or
// kept in memory for a resend.
void stop_holds(std::size_t n);
// `n` of those held are now in the cache whole; this is the stop's progress
// too.
void stop_cached(std::size_t n);
// `n` held events are let go without a record: acknowledged by the server,
// never taken after all, or still whole in the cache file.
void stop_released(std::size_t n);
// Some bytes reached the cache (a record's part): progress, nothing counted.
void stop_progress();
// A step's own records for `n` held events it accounts for (discarded at the
// file's limit, lost with a failure), logged by `log_records` and let go as
// one: a cut counts each event once, in the step's records or in its own.
void stop_settle(std::size_t n, const std::function<void()>& log_records);
// The events held now: what the cut counts beside the waiting ones. Signed:
// below zero only for the moment a let-go on one thread runs ahead of its
// hold on another (a test that compares it before and after sees a let-go
// without its hold).
std::int64_t stop_held();
// While installed, a cut also counts the events `count` returns: those
// upstream of the held ones (the scheduler's, then the event channel's),
// read before them. One at a time.
class StopWaitingCount {
 public:
  explicit StopWaitingCount(std::function<std::size_t()> count);
  ~StopWaitingCount();
  StopWaitingCount(const StopWaitingCount&) = delete;
  StopWaitingCount& operator=(const StopWaitingCount&) = delete;
};

// The process's watch: installed from construction to destruction (one at a
// time). Nothing happens until it is armed; after that, unless it is
// destroyed first, once the stop has made no progress for `bound` or has
// lasted `ceiling`, it logs the records and calls `on_expiry` on its own
// thread (the program ends the process there; a test records the call). No
// step's count record comes after those (they wait for the cut's lock).
class StopWatch {
 public:
  StopWatch(std::chrono::milliseconds bound, std::chrono::milliseconds ceiling,
            std::function<void()> on_expiry);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  void arm();

 private:
  std::chrono::milliseconds bound_;
  std::chrono::milliseconds ceiling_;
  std::function<void()> on_expiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace va::session
