// The agent's logging set-up: every record made through core/src/log goes to
// one daily rolling file "<log name>.log.<yyyy-mm-dd>" (UTC) in the folder
// "logs" of the agent's data directory, never to the console. The level
// filter is fixed: INFO and above, the peer-to-peer transport's own records
// only from WARN, its local-network discovery records not at all.
//
// The log's disk may stop answering (a network share whose server has gone,
// a disk that hangs), and a thread that waited on it would hold the
// scheduler, a run or the stop with it. So the file is written by a thread
// of its own: a record is formatted where it is made and queued, and the
// thread that made it goes on. The queue holds kLogQueueBytes; when it is
// full a record waits for room, unless the log's thread has been held in one
// step of the disk (a write, opening the next day's file) for
// kLogStallBound: then records are dropped without waiting until it makes
// progress again. Dropped records are told in one WARN record (target
// "agent::logging") once the log takes records again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/src/logging/rolling_file.hpp"
#include "core/src/log/log.hpp"

namespace va::agent::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Target prefixes the fixed filter treats specially. A rule applies to every
// target that begins with its text; the longest matching rule wins.
inline constexpr std::string_view kTransportTarget = "transport";
inline constexpr std::string_view kDiscoveryTarget = "transport::discovery";

// The fixed level filter.
bool level_enabled(va::log::Level level, std::string_view target);

// agent_data_dir() joined with "logs".
std::filesystem::path logs_dir();

// The bytes of formatted lines the queue holds, those being written
// included: thousands of records, so that a burst on a healthy disk waits
// for nothing.
inline constexpr std::size_t kLogQueueBytes = 4 * 1024 * 1024;
// How long the log's thread may be held in one step of the disk before
// records that find the queue full are dropped instead of waiting for room,
// until it makes progress again.
inline constexpr std::chrono::milliseconds kLogStallBound{100};
// The most the program's end waits for the queue to be written (flush_log)
// while the log's thread makes progress; it gives up sooner, once the thread
// has been held in one step of the disk for the end's flush bound.
inline constexpr std::chrono::milliseconds kLogEndCeiling{2000};

// Filters, formats and queues records for a rolling file, which a thread of
// the sink's own writes. The clock gives both the time printed on each line
// and the moment that decides rotation, so tests can move it across
// midnight.
class FileSink : public va::log::Sink {
 public:
  // Starts the thread; started() tells whether it runs (if not, every record
  // is dropped and counted).
  FileSink(std::unique_ptr<RollingFileWriter> writer, Clock clock, std::size_t queue_bytes = kLogQueueBytes);
  // Writes out what is queued within kLogEndCeiling (giving up sooner on a
  // thread held by the disk), then leaves the thread, which ends by itself
  // once its step ends.
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool enabled(va::log::Level level, std::string_view target) const override;
  // Never waits on the disk: see the top of this file. A record whose place
  // in the queue cannot be allocated is counted dropped, and the failure
  // goes on to the caller with the queue's lock free.
  void write(const va::log::Record& record) override;

  // Waits until every record queued before the call is written, giving up
  // once the thread has been held in one step of the disk (a write, opening
  // the next day's file) for `stall`, or after `ceiling`. Gives whether all
  // were written (false at once on the sink's own thread). For tests that
  // read the file, and for the program's end.
  bool flush(std::chrono::milliseconds stall, std::chrono::milliseconds ceiling);
  bool flush(std::chrono::milliseconds bound) { return flush(bound, bound); }

  // For the crash path, which may take no lock and allocate nothing: waits
  // (sleeping, at most `bound`) for the lines queued so far to be written,
  // and gives whether the file may now be written without waiting on a disk
  // that does not answer: false when the thread has been held in one step
  // of the disk for half the bound by then. Called on the sink's own
  // thread, it does not wait.
  bool settle_for_crash(std::chrono::milliseconds bound) noexcept;

  // The time by the sink's clock.
  std::chrono::system_clock::time_point now() const;
  bool started() const;
  // Records dropped since the sink was made (among them one whose place in
  // the queue could not be allocated).
  std::uint64_t dropped() const;
  RollingFileWriter& writer();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Opens the rolling file of `log_name` in `folder` (creating the folder when
// needed) and builds the sink. Errors carry the cause text.
std::expected<std::shared_ptr<FileSink>, std::string> make_file_sink(const std::filesystem::path& folder,
                                                                     std::string_view log_name, Clock clock);

// Writes out the process-wide file sink's queue for the program's end: waits
// at most kLogEndCeiling, and gives up once its thread has been held in one
// step of the disk for `stall`. Gives whether everything was written (true
// with no file sink set up).
bool flush_log(std::chrono::milliseconds stall);

// Sets up the process-wide logging under `log_name` ("varagent" or
// "update"), and makes fatal-failure reports also write an ERROR record.
// Failures are fatal: "initializing rolling file appender failed: ..." or,
// when a set-up was installed before, "failed to set global default
// subscriber: ...". Call it at most once per process.
void init_logging(std::string_view log_name);

// The same with an injected clock, for tests.
void init_logging(std::string_view log_name, Clock clock);

// For tests: the next record the calling thread queues fails to get its
// place in the queue, as an allocation that finds no memory does.
void fail_next_queue_allocation_for_test();

}  // namespace va::agent::logging
