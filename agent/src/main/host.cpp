#include "agent/src/main/host.hpp"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VA_LEAK_CHECK 1
#else
#define VA_LEAK_CHECK 0
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/commands/commands.hpp"
#include "agent/src/connection_test/connection_test.hpp"
#include "agent/src/logging/logging.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/main/kinds.hpp"
#include "agent/src/panic/panic.hpp"
#include "core/src/console/console.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/console/console.hpp"
#include "platform/src/files/files.hpp"

namespace va::agent {
namespace {

void write_stream(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A failed step ends the program with its fixed text and the error's
// diagnostic rendering.
void check(const std::expected<void, CommandError>& result, std::string_view what) {
  if (!result) panic(std::string(what) + ": " + result.error().diagnostic());
}

int test_connect(const std::string& node_id) {
  // A failed connection test ends with status 1 so scripts can tell it
  // from a working link; a fatal failure inside the test keeps its status.
  return test_connection_command(node_id);
}

}  // namespace

int host_main(int argc, char** argv) {
  install_panic_hook();
  // The program's own lines on its standard streams never wait for a reader.
  platform::start_console_writer();
  // Output to a closed pipe (a service's standard output, a pager that quit)
  // must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string program = program_name(argc > 0 ? argv[0] : "");
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(program, args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_stream(stdout, exit->out);
    write_stream(stderr, exit->err);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  CliCommandKind kind = cli.command ? cli.command->kind : CliCommandKind::Run;
  switch (kind) {
    case CliCommandKind::Run:
      // The service sets up its own logging once it runs.
      check(run_service_dispatcher(agent_kinds(), &end_run), "Failed to run service");
      return 0;
    case CliCommandKind::TestLog:
      logging::init_logging("varagent");
      va::log::info("agent", "Test log output");
      return 0;
    case CliCommandKind::TestConnect: return test_connect(cli.command->node_id);
    case CliCommandKind::InstallService: check(install_service(), "Failed to install service"); return 0;
    case CliCommandKind::UninstallService:
      check(uninstall_service(), "Failed to uninstall service");
      return 0;
    case CliCommandKind::Update:
      logging::init_logging("update");
      check(update_command(), "Update failed");
      return 0;
  }
  return 0;
}

void end_run(int status) {
  // Not `exit`, on any path. Its flush of every stream waits without bound:
  // for a stream's lock, which a script thread left inside a library call
  // at the stop may hold for good (blocked in a read of a pipe nobody
  // writes, or a write to one nobody drains, stdout among them), and for its
  // write, which a pipe nobody drains holds for good even with no thread
  // left (a script's print waits in standard output's buffer). And its
  // static destructors would free what such a thread may yet reach. So only
  // the standard streams are flushed, within a bound, after the log's queue
  // (within its own bound: a log on a disk that stops answering does not
  // hold the end, and what it has not taken is lost with the process).
  // Nothing else needs it: the files a script opened are closed with its
  // state at the stop (those of a thread left behind stay with it, as
  // everything of it does).
#if VA_LEAK_CHECK
  // The sanitizers' leak check runs at `exit`: here it runs before the end,
  // and a leak ends the process with its report as it would there.
  __lsan_do_leak_check();
#endif
  logging::flush_log(kEndFlushBound);
  platform::flush_console_writer(kEndFlushBound);
  platform::end_process(status, kEndFlushBound);
}

}  // namespace va::agent
