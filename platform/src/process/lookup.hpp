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
// does not). The candidates are asked disk by disk (mount_table.hpp), each
// disk's look-ups one at a time: a disk that is slow or does not answer
// holds the look-ups that reach it and one thread, never the look-ups of
// other disks. Look-ups left behind are bounded: one a disk, and no more
// threads than kProgramLookupThreads.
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
    // No answer within the bound (a disk that does not answer), a disk
    // that holds a look-up already, every look-up thread held, or no
    // thread or child could be made.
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

// Look-up threads at most: one serves one disk at a time, and a thread whose
// look-up is held by its disk stays held with it. A call whose disk holds a
// look-up already answers at once that it does not know (the disk would
// hold it too), without a thread; so do all calls while every thread is
// held, by as many disks.
inline constexpr int kProgramLookupThreads = 4;

}  // namespace va::platform
