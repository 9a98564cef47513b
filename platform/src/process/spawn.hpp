// Starting child processes: an argv (never a shell), standard input from
// /dev/null, standard output and error on pipes, default signal dispositions
// and an empty signal mask, no inherited descriptors, a process group of its
// own (so a deadline can end the program and everything it started), and a
// process descriptor through which the parent waits without polling.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace va::platform {

struct SpawnRequest {
  // argv[0] is the program: a bare name is looked up in PATH.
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
};

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

// Sends SIGKILL to the child's process group (and the child itself).
void kill_process_group(pid_t pid);

// Reaps the child through its process descriptor if it has ended; never
// waits (a child that will not end is handed to the reaper, reaper.hpp).
// Gives the exit status (128 + signal number when killed), or nullopt when
// it has not exited yet or was already reaped.
std::optional<int> reap_child(int pidfd);

}  // namespace va::platform
