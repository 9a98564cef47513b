// Processes: the path of the running executable, a detached start of a
// program that leaves nothing of this process behind in the child, running
// a program to collect its output, and a look into the process table, by id
// or by a process's identity (id and start time), which a later process
// given the same id does not share.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace va::platform {

// The full path of the running executable.
std::expected<std::filesystem::path, std::error_code> current_executable();

// This process's id.
int current_process_id();

struct DetachedOptions {
  // Variables set in the child on top of this process's environment.
  std::map<std::string, std::string> set_env;
  // Variables removed from the child's environment.
  std::vector<std::string> remove_env;
};

// Starts `program` with `args` (argv[0] is the program path) and does not
// wait for it. The child runs in a session of its own, with standard input,
// output and error on /dev/null, every signal at its default disposition,
// an empty signal mask and no other descriptor of this process. It is
// reaped in the background, so it never stays behind as a zombie of this
// process. Fails with the error of the process creation.
std::expected<void, std::error_code> spawn_detached(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const DetachedOptions& options = {});

struct ProgramOutput {
  int status = -1;     // the exit code; 128 + the signal when it was killed
  std::string output;  // standard output (the first MiB of it)
};

// Runs a program found on PATH and collects its standard output; fails
// with the error of the process creation (ENOENT when there is no such
// program).
std::expected<ProgramOutput, std::error_code> run_captured(const std::vector<std::string>& argv);

// Whether a process with this id is alive. Ids of 0 and below never match;
// a process that has ended but was not reaped yet counts as ended.
bool process_running(long long pid);

// A process as seen at one moment. Once a process has ended and been reaped
// its id is free for the next process started on the machine, so an id alone
// can name a stranger later; the start time tells them apart.
struct ProcessIdentity {
  long long pid = 0;
  unsigned long long start_time = 0;  // in clock ticks since boot
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live process with this id; nullopt when there is none
// (ended, even if not reaped yet, or an impossible id).
std::optional<ProcessIdentity> identify_process(long long pid);

// Whether that very process is still alive: a process that now holds its id
// but started at another time does not count.
bool process_running(const ProcessIdentity& process);

}  // namespace va::platform
