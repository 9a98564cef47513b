// The io and os library functions that read a stream or make a text in C,
// brought under the job's memory count and its stop: a stream that never
// ends (the zero device, a pipe that is always fed) or a very large file
// ends such a call with the memory error or the time-out instead of holding
// the script thread or growing outside the job's room.
#pragma once

#include <lua.hpp>

namespace va::script {

// In the io table at the top of the stack: read and lines, as functions of
// io and methods of files, read in pieces counted in the job's memory with a
// look at the job's stop between them. A zero byte is a byte of a line like
// any other; numbers are read by a reader of their own, of at most 200
// characters. The standard input (io.stdin and the default input) is
// the null device: at its end at once. Protected context.
void install_io_readers(lua_State* L);

// In the os table at the top of the stack: os.date with a long format is
// made piece by piece, with a look at the job's stop between the pieces.
// Protected context.
void install_os_bounds(lua_State* L);

}  // namespace va::script
