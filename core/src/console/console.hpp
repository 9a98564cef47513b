// The lines the running program writes for a person to read on its standard
// output or error, beside its log ("Bad type for arg method", "Creating dir:
// ..."). Nobody may be reading those streams (a paused terminal, a log reader
// that died, a pipe a script filled), and a thread of the agent that waited
// on one would stop the scheduler, a run or the stop with it. So the program
// installs a writer that takes a line without waiting (it queues it for a
// thread of its own) or refuses it; a refused line is dropped and counted.
// Dropped lines are told in WARN records (target "console") with their
// count, at most one record a second.
//
// Writing is the operating system's business: the program installs its
// writer at start-up. Until it does (tests, tools), lines go through the C
// library's streams, which wait for their reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace va::console {

enum class Stream { Out, Err };

// Takes `text` to be written whole to the stream, without waiting for it to
// be written; gives false when it cannot take it (the line is then dropped).
using Writer = bool (*)(Stream stream, std::string_view text);

// Installs the process-wide writer (nullptr: the C library's streams) and
// returns the previous one.
Writer set_writer(Writer writer);

// Writes `text` (a line with its line feed) through the installed writer, or
// counts it dropped when the writer does not take it.
void write_line(Stream stream, std::string_view text);

// Counts `lines` dropped on `stream`: the writer calls it for a line it took
// and then could not write (the stream refused it). Writes the count record
// when one is due.
void count_dropped(Stream stream, std::uint64_t lines = 1);

// Writes one WARN record with the lines dropped since the last record, unless
// a record was written less than a second ago (`at_end`: whatever the time,
// for the program's end). Gives whether dropped lines remain untold, for a
// caller that comes back later.
bool report_dropped(bool at_end = false);

// The lines dropped on `stream` since the process started.
std::uint64_t dropped(Stream stream);

}  // namespace va::console
