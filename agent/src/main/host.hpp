// The program entry's work: installs the fatal-failure hook, parses the
// command line and runs the chosen subcommand. Returns the exit status.
#pragma once

namespace va::agent {

int host_main(int argc, char** argv);

}  // namespace va::agent
