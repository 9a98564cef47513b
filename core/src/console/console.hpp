// The lines the running program writes for a person to read on its standard
// output or error, beside its log ("Bad type for arg method", "Creating dir:
// ..."). Nobody may be reading those streams (a paused terminal, a log reader
// that died, a pipe a script filled), and a thread of the agent that waited
// on one would stop the scheduler, a run or the stop with it. So a line is
// written whole when the stream takes it at once, and otherwise dropped: each
// dropped line is counted and named in a WARN record (target "console").
//
// Writing is the operating system's business: the program installs its
// writer at start-up. Until it does (tests, tools), lines go through the C
// library's streams, which wait for their reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace va::console {

enum class Stream { Out, Err };

// Writes `text` to the stream whole, without waiting for room; gives false
// when it did not take all of it.
using Writer = bool (*)(Stream stream, std::string_view text);

// Installs the process-wide writer (nullptr: the C library's streams) and
// returns the previous one.
Writer set_writer(Writer writer);

// Writes `text` (a line with its line feed) through the installed writer, or
// drops it with a WARN record that counts it.
void write_line(Stream stream, std::string_view text);

// The lines dropped on `stream` since the process started.
std::uint64_t dropped(Stream stream);

}  // namespace va::console
