// The command line: six subcommands, -h/--help and -V/--version (answered
// by every subcommand too) and a `help` subcommand. With no subcommand the
// program behaves as `run`. Help and version go to standard output with
// status 0; a command-line error goes to standard error with a usage line and
// status 2.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace va::agent {

inline constexpr std::string_view kCommandName = "agent";
inline constexpr std::string_view kCommandVersion = "0.1.0";
inline constexpr int kUsageExitStatus = 2;

enum class CliCommandKind { Run, TestLog, TestConnect, InstallService, UninstallService, Update };

struct CliCommand {
  CliCommandKind kind;
  std::string node_id;  // TestConnect only

  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  std::optional<CliCommand> command;  // empty: no subcommand given

  bool operator==(const Cli&) const = default;
};

// What the parser answered instead of a Cli: help, version or an error.
struct CliExit {
  int status;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// The program name shown in usage lines: the file name of the first process
// argument ("varagent" when that is empty).
std::string program_name(std::string_view argv0);

// Parses the arguments after the program name.
std::variant<Cli, CliExit> parse_command_line(std::string_view program,
                                              std::span<const std::string_view> args);

}  // namespace va::agent
