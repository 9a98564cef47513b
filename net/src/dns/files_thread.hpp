// The thread that reads the system's resolver files (resolv.conf, the hosts
// file) for every lookup, so that a file on a disk that stops answering holds
// that thread, never a caller's: a lookup waits for its answer as it waits
// for a name server, within its caller's deadline. One thread, started on
// first use and never joined; jobs run one at a time, in the order given.
#pragma once

#include <functional>

namespace va::net::dns {

// Runs `job` on the files' thread; false (the job dropped) when no thread
// could be started.
bool run_on_files_thread(std::function<void()> job);

}  // namespace va::net::dns
