// Runs the built varagent program: statuses, streams and files as an
// operator sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/tests/host/run_process.hpp"

namespace va::agent {
namespace {

namespace fs = std::filesystem;
using test::Console;
using test::ProcessResult;
using test::ProcessSpec;

// The coloured tag and the blank line after it, as panic_report writes them with colour on.
constexpr const char* kColourTag = "\x1b[1;4;31mPANIC\x1b[0m\n\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// system_clock counts UTC, so flooring to days and formatting as YYYY-MM-DD gives the date suffix
// of today's log file.
std::string utc_date_today() {
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day ymd(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

class Varagent : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory as XDG_CONFIG_HOME, so logs land under
  // home_/varagent/logs; TearDown removes it and ignores errors.
  void SetUp() override {
    char tmpl[] = "/tmp/va-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // XDG_CONFIG_HOME defaults to home_ only when spec does not name it. A spec entry of nullopt
  // also counts as named, so the variable then stays unset.
  ProcessResult run(std::vector<std::string> args, ProcessSpec spec = {}) {
    spec.path = VARAGENT_PATH;
    spec.args = std::move(args);
    if (!spec.env.contains("XDG_CONFIG_HOME")) spec.env["XDG_CONFIG_HOME"] = home_.string();
    return test::run_process(spec);
  }
  fs::path logs() const { return home_ / "varagent" / "logs"; }
  // A data root under a plain file: no folder can be made there, so setting
  // up logging fails in a fixed way.
  std::string unusable_root() {
    // A regular file called "plain" whose path is then used as a directory root.
    std::ofstream(home_ / "plain") << "x";
    return (home_ / "plain").string();
  }

  fs::path home_;
};

TEST_F(Varagent, HelpAndVersion) {
  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: varagent [COMMAND]\n")) << help.out;
  EXPECT_NE(help.out.find("  run                Run the agent\n"), std::string::npos);
  // "-h" and "help" must print exactly the same help as "--help".
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}}) {
    auto again = run(args);
    EXPECT_EQ(again.exit_code(), 0);
    EXPECT_EQ(again.out, help.out);
  }

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"test-log", "--version"}, {"test-connect", "--version"}}) {
    auto version = run(args);
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.out, "agent 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
  // Answering the version does not run the subcommand.
  EXPECT_FALSE(fs::exists(logs()));
}

// Writing to a standard output nobody reads fails quietly; it does not kill
// the program.
TEST_F(Varagent, ClosedStandardOutputIsNotFatal) {
  // The reading end of the output pipe is closed before the program writes. Exit code 0 with no
  // signal shows that the write failure, SIGPIPE included, did not end it.
  ProcessSpec spec;
  spec.stdout_closed = true;
  auto result = run({"--help"}, spec);
  EXPECT_EQ(result.signal(), 0);
  EXPECT_EQ(result.exit_code(), 0);
}

TEST_F(Varagent, UsageLinesNameTheExecutableFile) {
  ProcessSpec spec;
  // The usage line names only the file name, "agent-copy", taken from argv[0] rather than from the
  // real path.
  spec.argv0 = "/somewhere/else/agent-copy";
  auto result = run({"--help"}, spec);
  EXPECT_TRUE(result.out.starts_with("Usage: agent-copy [COMMAND]\n")) << result.out;
}

TEST_F(Varagent, CommandLineErrorsExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"--bogus"}, {"test-connect"}, {"test-connect", "a", "b"}, {"run", "x"}}) {
    SCOPED_TRACE(args[0]);
    auto result = run(args);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: varagent"), std::string::npos) << result.err;
    // Nothing of the connection test runs.
    EXPECT_EQ(result.err.find("Testing connection"), std::string::npos);
  }
}

TEST_F(Varagent, TestLogAppendsOneInfoRecord) {
  // Two runs, so the log must hold two appended records.
  for (int i = 0; i < 2; ++i) {
    auto result = run({"test-log"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs())) files.push_back(e.path());
  ASSERT_FALSE(files.empty());
  std::string text;
  for (const auto& f : files) {
    EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex(R"(varagent\.log\.\d{4}-\d\d-\d\d)")))
        << f;
    text += read_all(f);
  }
  // Both runs normally share today's file (two files only across midnight).
  if (files.size() == 1) {
    EXPECT_EQ(files[0].filename().string(), "varagent.log." + utc_date_today());
  }
  const std::string line = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO agent: Test log output\n)";
  // The whole text must be exactly two records. Each has a UTC timestamp with microseconds and Z,
  // two spaces, INFO, and the target "agent".
  EXPECT_TRUE(std::regex_match(text, std::regex("(" + line + "){2}"))) << text;
}

// `update` sets up its own log under the name "update"; its failure is
// reported on standard error and, as an ERROR record, in that log.
TEST_F(Varagent, FailedUpdateIsReportedAndLogged) {
  auto result = run({"update"});
  EXPECT_EQ(result.exit_code(), 101);
  EXPECT_TRUE(result.err.starts_with("PANIC\n\nUpdate failed: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n\n"));
  std::string logged;
  for (const auto& e : fs::directory_iterator(logs())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("update.log.")) << e.path();
    logged += read_all(e.path());
  }
  // Strips the 7 characters of "PANIC\n\n" at the front and the trailing "\n\n" (2 more, so 9 in
  // all), leaving the message that the log line must end with.
  auto message = result.err.substr(7, result.err.size() - 9);
  EXPECT_TRUE(logged.ends_with(" ERROR panic: " + message + "\n")) << logged;
}

// A connection test that fails reports it and ends with status 1.
TEST_F(Varagent, FailedConnectionTestExitsOne) {
  // A loopback port that was free a moment ago: nothing listens there.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so the port is 0 and bind lets the kernel choose a free loopback port.
  // getsockname reads that port back, and closing the socket leaves nothing listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  ProcessSpec spec;
  spec.env["VARAGENT_RELAY_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The encoding of the Ed25519 base point: a well-formed node id.
  const std::string node("5866666666666666666666666666666666666666666666666666666666666666");
  // A refused connection is a failed test with status 1, not a fatal 101.
  auto result = run({"test-connect", node}, spec);
  EXPECT_EQ(result.exit_code(), 1) << result.err;
  EXPECT_EQ(result.out, "Testing connection to node " + node + "\n");
  EXPECT_TRUE(result.err.starts_with("Failed to connect to node " + node + ": ")) << result.err;
}

// No subcommand behaves exactly like "run".
TEST_F(Varagent, NoSubcommandIsRun) {
  ProcessSpec spec;
  // 3s, because run may not end by itself. Both runs are then compared on status, timeout and
  // streams, so a timeout counts as a match only when both runs were killed.
  spec.timeout = std::chrono::milliseconds(3000);
  auto bare = run({}, spec);
  auto explicit_run = run({"run"}, spec);
  EXPECT_EQ(bare.status, explicit_run.status);
  EXPECT_EQ(bare.timed_out, explicit_run.timed_out);
  EXPECT_EQ(bare.out, explicit_run.out);
  EXPECT_EQ(bare.err, explicit_run.err);
  // The message is checked only when run ends with the fatal status.
  if (bare.exit_code() == 101) {
    EXPECT_TRUE(bare.err.starts_with("PANIC\n\nFailed to run service: ")) << bare.err;
  }
}

TEST_F(Varagent, LoggingSetUpFailureIsFatal) {
  ProcessSpec spec;
  // Logging cannot create its folder under a plain file, so test-log ends in a panic.
  spec.env["XDG_CONFIG_HOME"] = unusable_root();
  auto result = run({"test-log"}, spec);
  EXPECT_EQ(result.exit_code(), 101);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      result.err.starts_with("PANIC\n\ninitializing rolling file appender failed: failed "
                             "to create log directory: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\n\n"));
}

// The tag's colour: CLICOLOR_FORCE, then NO_COLOR, then CLICOLOR together
// with standard output (not standard error) being a console.
TEST_F(Varagent, PanicTagColour) {
  // Worked cases: CLICOLOR_FORCE "0" does not force, so colour falls through to the console check
  // and is on for Stdout. Any text value of NO_COLOR, even "" or "0", turns colour off. A value
  // that is not text ("\xff") is treated as if the variable were unset.
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    Console console;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"plain pipe", {}, Console::None, false},
      {"console", {}, Console::Stdout, true},
      {"console, only stderr", {}, Console::Stderr, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, Console::Stdout, false},
      {"NO_COLOR 0", {{"NO_COLOR", "0"}}, Console::Stdout, false},
      {"NO_COLOR not text", {{"NO_COLOR", "\xff"}}, Console::Stdout, true},
      {"force beats NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, Console::None, true},
      {"force empty", {{"CLICOLOR_FORCE", ""}}, Console::None, true},
      {"force 0 is no force", {{"CLICOLOR_FORCE", "0"}}, Console::None, false},
      {"force 0 on console", {{"CLICOLOR_FORCE", "0"}}, Console::Stdout, true},
      {"force 0 and NO_COLOR", {{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", "1"}}, Console::Stdout, false},
      {"force not text", {{"CLICOLOR_FORCE", "\xff"}}, Console::None, false},
      {"CLICOLOR 0", {{"CLICOLOR", "0"}}, Console::Stdout, false},
      {"CLICOLOR 1 pipe", {{"CLICOLOR", "1"}}, Console::None, false},
      {"CLICOLOR 1 console", {{"CLICOLOR", "1"}}, Console::Stdout, true},
      {"CLICOLOR not text", {{"CLICOLOR", "\xff"}}, Console::Stdout, true},
  };
  int master = -1, slave = -1;
  // Only checks that pseudo-terminals can be opened, and skips the test when they cannot; both
  // ends are closed at once.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminals on this machine";
  }
  ::close(master);
  ::close(slave);
  // Every case shares the unusable root, so each run fails into a panic whose tag shows the colour
  // choice.
  std::string root = unusable_root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.env = c.env;
    // Set after copying c.env, so each case supplies only its colour variables and the root is
    // always the unusable one.
    spec.env["XDG_CONFIG_HOME"] = root;
    spec.console = c.console;
    auto result = run({"test-log"}, spec);
    EXPECT_EQ(result.exit_code(), 101);
    std::string err = result.err;
    std::erase(err, '\r');  // a console turns line feeds into CR LF
    if (c.colour) {
      EXPECT_TRUE(err.starts_with(kColourTag)) << err;
    } else {
      EXPECT_TRUE(err.starts_with("PANIC\n\ninitializing")) << err;
    }
  }
}

}  // namespace
}  // namespace va::agent
