// C streams whose writes only their owner ends. The C library's own file
// streams write through write(2) and take a signal's short count as part of
// the work (they write the rest, however long that takes), while a signal
// that meets a write that has written nothing fails the call with EINTR and
// drops what the stream's buffer held. A guarded stream writes below that
// buffer itself: after every wait a signal ended, and after every short
// count, it asks its guard whether to give up; while the guard says no it
// goes on, so a signal never cuts a write nor loses a byte of it, and once
// the guard says yes the call fails at once with kWriteGivenUp, however
// steadily the reader drains. Reads, seeks and the buffer are the C
// library's, as for its own streams: a read a signal ends fails with EINTR.
#pragma once

#include <cerrno>
#include <cstdio>

namespace va::platform {

// What a guarded stream asks when a write was cut short: whether to give
// it up. Called on the writing thread with the stream locked; it must not
// raise or take the stream.
struct WriteGuard {
  bool (*give_up)(const void* context) = nullptr;
  const void* context = nullptr;
};

// The error (errno) of a write its guard gave up. No write(2) gives it.
inline constexpr int kWriteGivenUp = ECANCELED;

// Opens `path` as fopen does with `mode` (its first character r, w or a,
// then "+", "x" and "b" among the next six; the descriptor is closed on
// exec), as a guarded stream that owns its descriptor. Null with errno set,
// as fopen: EINTR where a signal ended the open of a named pipe.
std::FILE* open_guarded_stream(const char* path, const char* mode, WriteGuard guard);

// A guarded stream for writing over `fd`, which it neither owns nor closes
// (the process's standard output or error): fully buffered, or by lines on
// a terminal, as the C library buffers its own. Null with errno set.
std::FILE* guarded_output_over(int fd, WriteGuard guard);

// After a flush of `stream` (fflush, or setvbuf, which flushes): as the C
// library's own streams drop the position they count there, the next
// relative seek asks the descriptor. A stream that is not guarded is left.
void forget_position(std::FILE* stream);

// Writes what `stream` holds in its buffer only as far as its file takes it
// at once, and drops the rest: for a stream nothing watches any more (its
// owner has gone), where a pipe nobody reads would hold the thread for
// good. For a guarded stream; any other stream is flushed as fflush does.
void flush_without_waiting(std::FILE* stream);

// fclose after flush_without_waiting.
int close_without_waiting(std::FILE* stream);

}  // namespace va::platform
