#include "agent/src/panic/panic.hpp"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/src/value/utf8.hpp"
#include "platform/src/console/console.hpp"
#include "platform/src/files/files.hpp"

namespace va::agent {
namespace {

constexpr std::string_view kColourTagOn = "\x1b[1;4;31m";
constexpr std::string_view kColourTagOff = "\x1b[0m";
constexpr std::string_view kTag = "PANIC";

std::atomic<PanicRecordWriter> g_record_writer{nullptr};
// 0: not decided yet, 1: colour, 2: plain. Decided at the first report and
// kept for the rest of the process.
std::atomic<int> g_colour{0};
std::mutex g_stderr_mutex;

bool colour_now() {
  int state = g_colour.load(std::memory_order_acquire);
  if (state == 0) {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    int decided = decide_panic_colour(env, ::isatty(STDOUT_FILENO) == 1) ? 1 : 2;
    int expected = 0;
    g_colour.compare_exchange_strong(expected, decided, std::memory_order_acq_rel);
    state = g_colour.load(std::memory_order_acquire);
  }
  return state == 1;
}

// Standard error may be a pipe nobody drains: the report waits for room no
// longer than the end's flush does, then is cut or lost, and the end comes.
std::size_t write_report(const char* data, std::size_t size) {
  return platform::write_without_waiting(STDERR_FILENO, std::string_view(data, size), kEndFlushBound);
}

void write_record(std::string_view message, bool in_signal) {
  if (auto writer = g_record_writer.load(std::memory_order_acquire)) writer(message, in_signal);
}

// The end every run has (platform::end_process): the standard streams
// flushed within a bound, as a thread may hold one for good or a pipe nobody
// drains may hold its write, then the end.
[[noreturn]] void end_process() {
  platform::flush_console_writer(kEndFlushBound);
  platform::end_process(kPanicExitStatus, kEndFlushBound);
}

void on_terminate() {
  std::string message(kConstantPanicMessage);
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  panic_hook(message);
  end_process();
}

// Signal names for the report; everything here is async-signal-safe.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_fatal_signal(int sig) {
  // Composed without allocation: "fatal signal: SIGSEGV".
  char message[64] = "fatal signal: ";
  std::size_t len = std::strlen(message);
  const char* name = signal_name(sig);
  std::size_t name_len = std::strlen(name);
  std::memcpy(message + len, name, name_len);
  len += name_len;
  std::string_view text(message, len);

  bool colour = colour_now();
  char report[160];
  std::size_t pos = 0;
  auto put = [&](std::string_view part) {
    std::memcpy(report + pos, part.data(), part.size());
    pos += part.size();
  };
  if (colour) put(kColourTagOn);
  put(kTag);
  if (colour) put(kColourTagOff);
  put("\n\n");
  put(text);
  put("\n\n");
  (void)write_report(report, pos);
  write_record(text, true);
  // The handler was installed with SA_RESETHAND: re-raising ends the process
  // abnormally with the signal's default action.
  ::raise(sig);
}

}  // namespace

bool decide_panic_colour(const std::function<std::optional<std::string>(const char*)>& getenv,
                         bool stdout_is_console) {
  // Values that are not valid text count as unset, as they cannot be read as
  // text at all.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto value = getenv(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  if (auto force = text("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (text("NO_COLOR")) return false;
  auto clicolor = text("CLICOLOR");
  return (!clicolor || *clicolor != "0") && stdout_is_console;
}

std::string panic_report(std::string_view message, bool colour) {
  std::string out;
  if (colour) out += kColourTagOn;
  out += kTag;
  if (colour) out += kColourTagOff;
  out += "\n\n";
  out += message;
  out += "\n\n";
  return out;
}

void panic_hook(std::string_view message) {
  std::string report = panic_report(message, colour_now());
  {
    std::lock_guard lock(g_stderr_mutex);
    // Written here, not handed to another thread the end may not wait for.
    // A stream that took none of it (a terminal of another user, which the
    // write without waiting cannot open for itself, or one still full) gets
    // it from the program's console writer when that runs, whose plain
    // writes reach it; the end flushes the writer within its bound.
    if (write_report(report.data(), report.size()) == 0) {
      (void)platform::write_console_line(console::Stream::Err, report);
    }
  }
  write_record(message, false);
}

void panic(std::string_view message) {
  panic_hook(message);
  end_process();
}

void panic_constant(const char*) {
  panic_hook(kConstantPanicMessage);
  end_process();
}

void set_panic_record_writer(PanicRecordWriter writer) {
  g_record_writer.store(writer, std::memory_order_release);
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  // Decide the colour now: the signal handler must not read the environment.
  // Nothing in the program changes these variables, so the decision is the
  // same as at the first report.
  colour_now();

  // A stack overflow can only be reported from a separate stack.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace va::agent
