// Process-wide fatal-failure report. A failure the program cannot recover
// from writes a block to standard error: the tag "PANIC" (bold, underlined,
// red when colour is on), an empty line, the message and an empty line.
// The hook covers explicit panics, std::terminate (an uncaught exception on
// any thread) and fatal signals. Once logging is set up the message is also
// written to the log as an ERROR record, so a crashed service leaves a trace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace va::agent {

// Exit status of a process that ended in a fatal failure.
inline constexpr int kPanicExitStatus = 101;

// How long the end of the program, after its run or a fatal failure's
// report, waits for the flush of its standard streams
// (platform::end_process), which a write to a pipe nobody drains would hold
// for good.
inline constexpr std::chrono::milliseconds kEndFlushBound{200};

// Shown in place of a message that is a constant text.
inline constexpr std::string_view kConstantPanicMessage = "Panic occurred";

// Installs the hook for std::terminate and for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT. Call it first thing in main.
void install_panic_hook();

// Writes the report for `message` to standard error as one write (waiting
// for room at most kEndFlushBound: a reader that never comes does not hold
// the end); when the stream took none of it (a terminal of another user),
// hands it to the program's console writer if that runs, which the end
// flushes. Then the ERROR record when a record writer is registered. Does
// not end the process.
void panic_hook(std::string_view message);

// A fatal failure whose message was composed at run time: reports it and
// ends the process with kPanicExitStatus.
[[noreturn]] void panic(std::string_view message);

// A fatal failure with a constant message: the report shows
// kConstantPanicMessage, then the process ends with kPanicExitStatus.
[[noreturn]] void panic_constant(const char* message);

// The report text exactly as written to standard error.
std::string panic_report(std::string_view message, bool colour);

// The colour rule for the tag, from the environment (`getenv` returns the raw
// value, nullopt when unset) and whether standard output is a console:
// CLICOLOR_FORCE set to valid text other than "0" wins, then any valid NO_COLOR
// turns colour off, then CLICOLOR (unless it is "0") together with a console.
bool decide_panic_colour(const std::function<std::optional<std::string>(const char*)>& getenv,
                         bool stdout_is_console);

// Writes a panic message into the log. `in_signal` is true when called from a
// signal handler, where only async-signal-safe work is allowed. Registered by
// the logging set-up.
using PanicRecordWriter = void (*)(std::string_view message, bool in_signal) noexcept;
void set_panic_record_writer(PanicRecordWriter writer);

}  // namespace va::agent
