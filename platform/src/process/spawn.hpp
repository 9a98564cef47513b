// Starting child processes: an argv (never a shell), standard input from
// /dev/null, standard output and error on pipes, default signal dispositions
// and an empty signal mask, no inherited descriptors, a process group of its
// own (so a deadline can end the program and everything it started), and a
// process descriptor through which the parent waits without polling.
//
// Nothing here waits on the program's disk: the child is forked (not started
// with the shared-memory start that holds the caller until the program is
// loaded), and the child itself looks the program up in PATH and loads it. A
// program file on a disk that stops answering holds the child in the kernel,
// never a thread of the agent; the caller learns of the start through a
// descriptor it may wait on under its own deadline (`start_fd`), and one
// that gives up kills the child and hands it to the reaper (reaper.hpp).
#pragma once

#include <sys/types.h>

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

// Forks the child and returns at once: fails only when the child could not
// be made (no memory, no descriptors, an empty program name). Whether the
// program itself starts comes through `start_fd`.
std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

enum class StartState { Pending, Started };

// What `start_fd` says, never waiting: Pending while the child is still
// loading the program, Started once the program runs (or the child died
// before it could tell), or the error of the start as the system gives it
// (ENOENT when no such program, EACCES when it may not be run). The child of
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
