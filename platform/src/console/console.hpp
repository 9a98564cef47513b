// Writing to a descriptor the process shares with others (its standard
// output or error) without waiting on a reader that may never come, and
// without changing the descriptor's own mode: O_NONBLOCK would land on the
// open file description shared with the terminal, the other processes of a
// pipeline and the scripts' own blocking writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/src/console/console.hpp"

namespace va::platform {

// Writes as much of `text` to `fd` as it takes, waiting at most `wait` for
// room (none when zero), and gives the count of bytes written. A pipe, a
// named pipe or a terminal is written through an open file description of
// its own, opened non-blocking; a socket with a non-blocking send; anything
// else (a regular file, the null device) with a plain write, which does not
// wait on a reader. On a pipe a text of at most PIPE_BUF bytes is written
// whole or not at all, whatever else writes to it.
//
// It allocates nothing and takes no lock, so a fatal signal's handler may
// call it; a write into a pipe whose reader has gone raises no SIGPIPE.
std::size_t write_without_waiting(int fd, std::string_view text, std::chrono::milliseconds wait = {});

// The program's console writer (console::set_writer): the whole line to
// standard output or error at once, or nothing.
bool write_console_line(console::Stream stream, std::string_view text);

}  // namespace va::platform
