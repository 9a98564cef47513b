// The io and os library functions that read a stream or make a text in C,
// brought under the job's memory count and its stop: a stream that never
// ends (the zero device, a pipe that is always fed) or a very large file
// ends such a call with the memory error or the time-out instead of holding
// the script thread or growing outside the job's room.
#pragma once

#include <lua.hpp>

#include <cstdio>

namespace va::script {

// In the io table at the top of the stack: read and lines, as functions of
// io and methods of files, read in pieces counted in the job's memory with a
// look at the job's stop between them. A zero byte is a byte of a line like
// any other; numbers are read by a reader of their own, of at most 200
// characters. The standard input (io.stdin and the default input) is
// the null device: at its end at once; the standard output and error are
// streams of the state's own over the process's descriptors (print writes
// to the same output), where the text of each call goes out whole between
// the other jobs' texts. Writes (write, flush, close, seek, setvbuf, of files
// and of the standard ones) go on after the watch's signal while the job
// need not stop, losing nothing, and end with the job's stop as soon as it
// is to stop, however steadily the reader drains; the readers end there
// where the signal ends their wait (see watch.hpp), and the opens do so
// through open_stream (open_files.hpp). Protected context.
void install_io_readers(lua_State* L);

// print as Lua 5.1's, to the state's standard output (see
// install_io_readers). Protected context.
void install_standard_print(lua_State* L);

// Writes what the scripts of `L` left in the buffers of their standard
// output and error, under the job's deadline: at the job's end, before its
// state is closed (which writes only what the output takes at once, as it
// does for the files the scripts left open). False when the job is to stop
// before all of it is written (what is left is dropped).
bool finish_standard_output(lua_State* L);

// Whether the last call on `f` failed because the watch's signal ended a
// wait; its error is then cleared, for the caller to look at the job's
// stop (stop_if_due) and go on.
bool stream_interrupted(std::FILE* f);

// fopen as a guarded stream of the job's (see install_io_readers), tried
// again where the watch's signal ended the wait (a named pipe that has no
// writer) while the job need not stop. Null with errno set, as fopen.
// Raises the job's stop.
std::FILE* open_stream(lua_State* L, const char* path, const char* mode);

// In the os table at the top of the stack: os.date with a long format is
// made piece by piece, with a look at the job's stop between the pieces.
// Protected context.
void install_os_bounds(lua_State* L);

}  // namespace va::script
