// Starting child processes: an argv (never a shell), standard input from
// /dev/null, standard output and error on pipes, default signal dispositions
// and an empty signal mask, no inherited descriptors, a process group of its
// own (so a deadline can end the program and everything it started), and a
// process descriptor through which the parent waits without polling.
//
// Nothing here waits on the program's disk, and a start copies nothing of
// the agent: the child runs in the agent's memory on a small stack of its
// own (no copy of the page tables, no lock of the allocator) while it looks
// the program up in PATH and loads it, and the caller goes on at once (it
// does not wait for the load as a shared-memory start of the C library
// does). A program file on a disk that stops answering holds the child in
// the kernel, never a thread of the agent; the caller learns of the start
// through a descriptor it may wait on under its own deadline (`start_fd`),
// and one that gives up kills the child and hands it to the reaper
// (reaper.hpp).
//
// Such a held child keeps the agent's memory mapped (shared, not copied)
// until the disk answers, so held starts are bounded: a program whose start
// was given up and is still held is not started again until that start
// ends, a disk that holds kHeldStartsPerDisk of them is not loaded from
// again until one ends, and no start is made while kHeldStartsLimit are held
// in all. Disks are told apart by the mount table (mount_table.hpp), so one
// that stops answering leaves the programs of the others running.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace va::platform {

struct SpawnRequest {
  // argv[0] is the program: a bare name is looked up in PATH (by the child).
  std::vector<std::string> argv;
  // When set, a new session (detached from the agent's terminal and group).
  bool new_session = false;
};

// A started child. The descriptors are owned by the caller (close-on-exec).
struct SpawnedChild {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has exited
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Readable once the program has been loaded or its start has failed:
  // start_state says which. Non-blocking.
  int start_fd = -1;
};

// Starts the child and returns at once: fails when the child could not be
// made (no memory, no descriptors, an empty program name) or the start is
// refused (a StartRefusal, below). Whether the program itself starts comes
// through `start_fd`.
std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

// A start is held when it was given up (its child killed and handed to the
// reaper) and its child, still loading the program, is kept by the kernel in
// an uninterruptible wait: the disk holds it. A killed child that merely
// waits for a processor is not held, however long it waits: it ends as soon
// as it runs. A held start is charged to the disk of the file its child was
// loading (for a bare name, the PATH folder it had reached).
//
// The most starts held on one disk, and in all.
inline constexpr std::size_t kHeldStartsPerDisk = 32;
inline constexpr std::size_t kHeldStartsLimit = 128;

// Why a start was refused (the error's category is start_refusal_category()).
enum class StartRefusal {
  // A start of the same program (argv[0] as given) is held.
  ProgramHeld = 1,
  // kHeldStartsLimit starts are held.
  TooManyHeld = 2,
  // The start would load from a disk that holds kHeldStartsPerDisk starts:
  // refused at once when that is its first file to try; a bare name whose
  // earlier PATH folders are on other disks is looked for there first, and
  // refused (through `start_fd`) only when it is in none of them.
  DiskHeld = 3,
};
const std::error_category& start_refusal_category();
std::error_code make_error_code(StartRefusal refusal);

// Marks the start of this child as given up (its caller killed it and no
// longer waits). Called by the reaper when it takes a child over.
void give_up_start(pid_t pid);

struct StartCounts {
  std::size_t loading = 0;      // children that may still run in this memory
  std::size_t held = 0;         // of them, given up and held by their disk
  std::size_t most_on_one = 0;  // of those, the most charged to one disk
};
StartCounts start_counts();

enum class StartState { Pending, Started };

// What `start_fd` says, never waiting: Pending while the child is still
// loading the program, Started once the program runs (or the child died
// before it could tell), or the error of the start as the system gives it
// (ENOENT when no such program, EACCES when it may not be run), or
// StartRefusal::DiskHeld (counted as refused here). The child of
// a failed start ends by itself; it still has to be reaped.
std::expected<StartState, std::error_code> start_state(int start_fd);

// Sends SIGKILL to the child's process group (and the child itself).
void kill_process_group(pid_t pid);

// Reaps the child through its process descriptor if it has ended; never
// waits (a child that will not end is handed to the reaper, reaper.hpp).
// Gives the exit status (128 + signal number when killed), or nullopt when
// it has not exited yet or was already reaped.
std::optional<int> reap_child(int pidfd);

}  // namespace va::platform

// So that an error_code compares with a StartRefusal.
template <>
struct std::is_error_code_enum<va::platform::StartRefusal> : std::true_type {};
