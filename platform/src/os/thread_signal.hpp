// Interrupting one thread of the process: a signal of its own delivered to
// that thread, whose handler runs on it between two of its instructions.
// Used where a thread must notice something at once while it runs code that
// looks at nothing (an interpreter between two checks), without another
// thread touching that code's data.
#pragma once

#include <expected>
#include <system_error>

namespace va::platform {

// The system's id of a thread (pthread_t).
using ThreadId = unsigned long;

ThreadId current_thread_id();

// Installs `handler` (async-signal-safe; errno is kept for it) for the wake
// signal, without SA_RESTART: a system call the woken thread waits in (a
// read or write of a pipe, an open of a named pipe) fails with EINTR, and
// code on that thread that retries such a call must first look at why it
// was woken. Calls that do not wait (on regular files) are not disturbed.
// The first call installs; later calls must give the same handler.
std::expected<void, std::error_code> install_wake_handler(void (*handler)());

// Delivers the wake signal to the thread `id`, which must not have ended.
std::expected<void, std::error_code> wake_thread(ThreadId id);

}  // namespace va::platform
