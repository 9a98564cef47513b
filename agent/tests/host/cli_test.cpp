/*
 * Checks parse_command_line, which turns the arguments after the program name into either a Cli
 * naming the chosen subcommand and its node text, or a CliExit carrying an exit status with texts
 * for standard output and standard error. The cases cover each subcommand, the help and version
 * answers, usage errors, the order of entries in the help listing, and program_name, which reduces
 * a path to the file name used in usage lines.
 */
#include "agent/src/main/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace va::agent {
namespace {

// Fixes the program name as "varagent", so the usage lines expected below read "Usage: varagent".
std::variant<Cli, CliExit> parse(std::vector<std::string_view> args) {
  return parse_command_line("varagent", args);
}

TEST(CommandLine, Subcommands) {
  struct Case {
    std::vector<std::string_view> args;
    Cli expected;
  };
  // No arguments give the default Cli. "--" ends option parsing, so "-odd" becomes the node text,
  // and a "--" in front of a subcommand is skipped. A lone "-" is taken as a plain argument.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"run"}, Cli{CliCommand{CliCommandKind::Run, ""}}},
      {{"test-log"}, Cli{CliCommand{CliCommandKind::TestLog, ""}}},
      {{"test-connect", "ab12"}, Cli{CliCommand{CliCommandKind::TestConnect, "ab12"}}},
      {{"test-connect", "--", "-odd"}, Cli{CliCommand{CliCommandKind::TestConnect, "-odd"}}},
      {{"test-connect", "-"}, Cli{CliCommand{CliCommandKind::TestConnect, "-"}}},
      {{"install-service"}, Cli{CliCommand{CliCommandKind::InstallService, ""}}},
      {{"uninstall-service"}, Cli{CliCommand{CliCommandKind::UninstallService, ""}}},
      {{"update"}, Cli{CliCommand{CliCommandKind::Update, ""}}},
      {{"--", "update"}, Cli{CliCommand{CliCommandKind::Update, ""}}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // On a failure the message shows the CliExit's err text.
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
    EXPECT_EQ(std::get<Cli>(result), c.expected);
  }
}

// Help and version are answered at once, wherever they stand, also by every
// subcommand; errors go to standard error with a usage line and status 2.
TEST(CommandLine, AnswersInsteadOfACommand) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    const char* out_has;  // nullptr: standard output stays empty
    const char* err_has;  // nullptr: standard error stays empty
  };
  // "-h bogus" still answers help, so help is checked before the command is recognised. "update -V
  // extra" shows that version wins over extra arguments. "RUN" fails because commands are matched
  // with case.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: varagent [COMMAND]", nullptr},
      {{"-h", "bogus"}, 0, "Usage: varagent [COMMAND]", nullptr},
      {{"help"}, 0, "Usage: varagent [COMMAND]", nullptr},
      {{"help", "test-connect"}, 0, "Usage: varagent test-connect <NODE_ID>", nullptr},
      {{"test-connect", "--help"}, 0, "Usage: varagent test-connect <NODE_ID>", nullptr},
      {{"run", "-h"}, 0, "Run the agent\n\nUsage: varagent run\n", nullptr},
      {{"help", "help"}, 0, "Usage: varagent help [COMMAND]", nullptr},
      {{"-V"}, 0, "agent 0.1.0\n", nullptr},
      {{"--version"}, 0, "agent 0.1.0\n", nullptr},
      {{"test-log", "--version"}, 0, "agent 0.1.0\n", nullptr},
      {{"test-connect", "-V"}, 0, "agent 0.1.0\n", nullptr},
      {{"update", "-V", "extra"}, 0, "agent 0.1.0\n", nullptr},
      {{"bogus"}, 2, nullptr, "unrecognised command 'bogus'"},
      {{"--bogus"}, 2, nullptr, "unexpected option '--bogus'"},
      {{"--help=x"}, 2, nullptr, "unexpected option '--help=x'"},
      {{"test-connect"}, 2, nullptr, "Usage: varagent test-connect <NODE_ID>"},
      {{"test-connect", "a", "b"}, 2, nullptr, "unexpected argument 'b'"},
      {{"test-connect", "-x"}, 2, nullptr, "unexpected option '-x'"},
      {{"run", "now"}, 2, nullptr, "Usage: varagent run\n"},
      {{"test-log", "-q"}, 2, nullptr, "unexpected option '-q'"},
      {{"help", "bogus"}, 2, nullptr, "unrecognised command 'bogus'"},
      {{"help", "run", "x"}, 2, nullptr, "unexpected argument 'x'"},
      {{"RUN"}, 2, nullptr, "unrecognised command 'RUN'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, c.status);
    if (c.out_has) {
      EXPECT_NE(exit.out.find(c.out_has), std::string::npos) << exit.out;
    } else {
      EXPECT_EQ(exit.out, "");
    }
    if (c.err_has) {
      EXPECT_NE(exit.err.find(c.err_has), std::string::npos) << exit.err;
      // Every error must also carry a usage line.
      EXPECT_NE(exit.err.find("Usage: varagent"), std::string::npos) << exit.err;
    } else {
      EXPECT_EQ(exit.err, "");
    }
  }
}

TEST(CommandLine, HelpListsTheSubcommandsInOrder) {
  auto result = parse({"--help"});
  const std::string& help = std::get<CliExit>(result).out;
  // Each name is searched from where the previous one was found, so a name that comes earlier in
  // the help than the one before it fails the assertion.
  std::size_t last = 0;
  for (const char* name : {"run ", "test-log\n", "test-connect\n", "install-service\n", "uninstall-service\n",
                           "update\n", "help ", "-h, --help", "-V, --version"}) {
    auto at = help.find(name, last);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << help;
    last = at;
  }
  EXPECT_NE(help.find("Run the agent"), std::string::npos);
  // "help", "-h" and "--help" must give identical text.
  EXPECT_EQ(std::get<CliExit>(parse({"help"})).out, help);
  EXPECT_EQ(std::get<CliExit>(parse({"-h"})).out, help);
}

TEST(CommandLine, ProgramNameIsTheFileName) {
  EXPECT_EQ(program_name("/opt/agent/bin/varagent"), "varagent");
  EXPECT_EQ(program_name("./renamed"), "renamed");
  EXPECT_EQ(program_name("varagent.exe"), "varagent.exe");
  // An empty path falls back to "varagent"; a suffix such as ".exe" is kept.
  EXPECT_EQ(program_name(""), "varagent");
  std::vector<std::string_view> args{"bogus"};
  auto result = parse_command_line("renamed", args);
  EXPECT_NE(std::get<CliExit>(result).err.find("Usage: renamed [COMMAND]"), std::string::npos);
}

}  // namespace
}  // namespace va::agent
