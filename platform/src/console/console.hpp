// The program's console writer: its own lines on its standard output and
// error, written by a thread of their own so that no other thread ever waits
// on a reader that may never come. The thread writes with plain writes, so
// any stream that takes one does (a pipe or a terminal of another user, with
// or without /proc), and finishes each line it begins: a line arrives whole
// or not at all. Lines wait in a bounded queue; one that does not fit is
// dropped and counted (console::count_dropped), as is one the stream
// refuses (its reader gone).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/src/console/console.hpp"

namespace va::platform {

// The bytes of lines the queue holds, the line being written included.
inline constexpr std::size_t kConsoleQueueBytes = 64 * 1024;

// Starts the writer's thread (once: later calls do nothing) and installs
// write_console_line (console::set_writer). Should the thread not start,
// every line is dropped and counted rather than written on the caller's
// thread.
void start_console_writer();

// The writer: queues the line, or gives false when the queue has no room for
// it (or the thread never started).
bool write_console_line(console::Stream stream, std::string_view text);

// For the program's end: waits at most `bound` for the lines queued so far
// to be written, then tells the dropped lines not yet told. Gives whether
// every queued line was written; if not, the writer closes: the lines left
// are counted dropped and no further line is taken or begun. The thread
// itself never holds the end: it may stay blocked in a write for good.
bool flush_console_writer(std::chrono::milliseconds bound);

}  // namespace va::platform
