// Looking a program up as its start would (spawn.hpp), without starting it:
// whether the start of a name would fail at once because no such program is
// there or it may not be run, so that a caller can answer that without
// starting anything.
//
// The look-up never holds its caller on a disk that stops answering: it is
// made on a thread of its own (started on first use), and the caller waits
// for its answer at most a short bound. The file system is touched only by a
// short-lived child of that thread that shares its memory, so a look-up held
// by the disk keeps that child in the kernel, never a thread of the agent (a
// thread in an uninterruptible wait would hold the process's exit, a child
// does not). Look-ups left behind are bounded: while every look-up thread is
// held, a call answers at once that it does not know.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

namespace va::platform {

struct ProgramLookup {
  enum class Answer {
    // A program file the start would load (whether it then runs is the
    // start's to say).
    Found,
    // The start would fail with `error` before anything runs: ENOENT when
    // no such program, EACCES when one may not be run, as the start's PATH
    // search decides.
    Missing,
    // No answer within the bound (a disk that does not answer), every
    // look-up thread held, or no thread or child could be made.
    Unknown,
  };
  Answer answer = Answer::Unknown;
  std::error_code error;
};

// How long a caller waits for an answer by default.
inline constexpr std::chrono::milliseconds kProgramLookupBound{50};

// Looks `name` up as the start of argv[0] == name would now: a name with a
// slash as it is, else in each folder of PATH (read now, from the calling
// thread), each candidate as the start tries it. Waits at most `bound`.
ProgramLookup look_up_program(const std::string& name, std::chrono::milliseconds bound = kProgramLookupBound);

// Look-up threads at most; a thread whose look-up is held by the disk stays
// held with it. One: a script that calls a program on a disk that stops
// answering calls it again at its next run, and more threads would only be
// held by it too.
inline constexpr int kProgramLookupThreads = 1;

}  // namespace va::platform
