// The program entry's work: installs the fatal-failure hook, parses the
// command line and runs the chosen subcommand. Returns the exit status, with
// which the program then ends through end_run.
#pragma once

namespace va::agent {

int host_main(int argc, char** argv);

// Ends the program with `status` the same way whichever subcommand ran and
// however its run stopped: the standard streams flushed within a bound, then
// the end of the process, never the C library's `exit`.
[[noreturn]] void end_run(int status);

}  // namespace va::agent
