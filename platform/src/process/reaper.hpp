// Reaping children that were killed and abandoned, without anyone waiting for
// them: one thread of its own watches their process descriptors and reaps
// each once it has ended. A child that has not ended some time after its
// SIGKILL (one in an uninterruptible wait, say on a network file system whose
// server has gone) is left to the system: it is counted, the counts are
// reported now and then (never one report per child), and it is still
// reaped whenever it ends, so no zombie stays behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/src/process/spawn.hpp"

namespace va::platform {

struct ReaperCounts {
  std::size_t held = 0;       // handed over and not reaped yet
  std::uint64_t stuck = 0;    // ever held past the grace without ending
  std::size_t stuck_now = 0;  // of those, still not reaped
  std::uint64_t reaped = 0;   // handed over and reaped
  // Starts refused because a start of the same program was held by its
  // disk, because the most such starts were held in all, and because the
  // most were held by the disk the start would load from (spawn.hpp).
  std::uint64_t refused_program = 0;
  std::uint64_t refused_limit = 0;
  std::uint64_t refused_disk = 0;
  std::uint64_t refused() const { return refused_program + refused_limit + refused_disk; }
};

struct ReaperOptions {
  // How long after its hand-over a child may take to end before it counts
  // as one that does not.
  std::chrono::milliseconds grace{2000};
  // At most one report in this time; a report is due when more children
  // count as stuck, or more starts were refused, than at the last one.
  std::chrono::milliseconds report_every{60000};
  // Descriptors held at most: past these, children are held by id alone and
  // looked at every `sweep`, so that children that never end cannot use up
  // the process's descriptors.
  std::size_t watched = 64;
  std::chrono::milliseconds sweep{1000};
  // Called on the reaper's thread when a report is due.
  std::function<void(const ReaperCounts&)> report;
};

class ChildReaper {
 public:
  explicit ChildReaper(ReaperOptions options = {});
  // Ends the thread without waiting for any child: those still held are left
  // to the system (this process is ending).
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes a child of this process that was sent its SIGKILL, with its process
  // descriptor (owned from now on; -1 when there is none). Never waits.
  void adopt(pid_t pid, int pidfd);

  // Counts a start refused while starts were held by their disks, for the
  // reason given; reported with the children.
  void count_refusal(StartRefusal why);

  // Replaces the report (see ReaperOptions::report).
  void set_report(std::function<void(const ReaperCounts&)> report);

  ReaperCounts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide reaper, started on first use and ended at the exit.
ChildReaper& child_reaper();

}  // namespace va::platform
