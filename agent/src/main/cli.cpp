/*
 * Turns the agent's arguments into either a command to run (Cli) or an immediate exit (CliExit)
 * that carries a status and one of two texts: help and version go in the first, errors in the
 * second. parse_command_line reads top-level options up to the first other argument, which must
 * name a subcommand; the remaining arguments go to parse_help or parse_subcommand. Both of those
 * treat "--" as the end of options and answer -h/--help and -V/--version themselves. Help, usage
 * and lookup all come from kSubcommands plus a separate "help" entry, so a new row there is listed
 * and parsed.
 */
#include "agent/src/main/cli.hpp"

#include <fmt/format.h>
#include <array>
#include <filesystem>

namespace va::agent {
namespace {

// An empty about prints the name alone in the top help and leaves out the about paragraph of the
// command's own help.
struct SubcommandInfo {
  CliCommandKind kind;
  std::string_view name;
  std::string_view about;
};

// In the order of the help listing.
constexpr std::array<SubcommandInfo, 6> kSubcommands = {{
    {CliCommandKind::Run, "run", "Run the agent"},
    {CliCommandKind::TestLog, "test-log", ""},
    {CliCommandKind::TestConnect, "test-connect", ""},
    {CliCommandKind::InstallService, "install-service", ""},
    {CliCommandKind::UninstallService, "uninstall-service", ""},
    {CliCommandKind::Update, "update", ""},
}};

constexpr std::string_view kHelpAbout = "Show this help, or the help of the named command";

// A linear search over the table; "help" is not in it, so callers check that name separately.
const SubcommandInfo* find_subcommand(std::string_view name) {
  for (const auto& info : kSubcommands) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

constexpr std::string_view kOptionsText =
    "Options:\n"
    "  -h, --help     Show help\n"
    "  -V, --version  Show the version\n";

std::string top_usage(std::string_view program) {
  return fmt::format("Usage: {} [COMMAND]\n", program);
}

// Only test-connect takes an argument (<NODE_ID>, required), and help takes an optional command
// name; every other command takes none.
std::string sub_usage(std::string_view program, std::string_view sub) {
  if (sub == "test-connect") return fmt::format("Usage: {} {} <NODE_ID>\n", program, sub);
  if (sub == "help") return fmt::format("Usage: {} help [COMMAND]\n", program);
  return fmt::format("Usage: {} {}\n", program, sub);
}

std::string top_help(std::string_view program) {
  std::string out = top_usage(program);
  out += "\nCommands:\n";
  for (const auto& info : kSubcommands) {
    // "{:<18}" pads the name to 18 characters so the descriptions line up, e.g. "  run
    // Run the agent".
    out += info.about.empty() ? fmt::format("  {}\n", info.name)
                              : fmt::format("  {:<18} {}\n", info.name, info.about);
  }
  out += fmt::format("  {:<18} {}\n", "help", kHelpAbout);
  out += "\n";
  out += kOptionsText;
  return out;
}

std::string sub_help(std::string_view program, std::string_view sub) {
  std::string out;
  // Callers pass only "help" or a name found in kSubcommands, so the lookup here finds its entry.
  std::string_view about = sub == "help" ? kHelpAbout : find_subcommand(sub)->about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += sub_usage(program, sub);
  if (sub == "test-connect") out += "\nArguments:\n  <NODE_ID>\n";
  if (sub == "help") out += "\nArguments:\n  [COMMAND]  The command whose help to show\n";
  out += "\n";
  out += kOptionsText;
  return out;
}

CliExit version_exit() {
  return CliExit{0, fmt::format("{} {}\n", kCommandName, kCommandVersion), {}};
}

// The message, the usage and a pointer to --help all go to the error text, with kUsageExitStatus,
// e.g. "varagent: unexpected option '-x'" followed by a blank line and the usage.
CliExit usage_error(std::string_view program, std::string_view message, std::string usage) {
  return CliExit{
      kUsageExitStatus,
      {},
      fmt::format("{}: {}\n\n{}\nRun '{} --help' for more information.\n", program, message, usage, program)};
}

bool is_help_flag(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}
bool is_version_flag(std::string_view arg) {
  return arg == "-V" || arg == "--version";
}
// "-" alone is an ordinary value; anything else starting with "-" is an option.
bool looks_like_option(std::string_view arg) {
  // For example, "-x" and "--foo" are options, while "-" and "" are not.
  return arg.size() > 1 && arg[0] == '-';
}

// The arguments of the `help` subcommand: an optional subcommand name.
std::variant<Cli, CliExit> parse_help(std::string_view program, std::span<const std::string_view> args) {
  std::optional<std::string_view> topic;
  bool options_done = false;
  // After "--", even "-h" is taken as the topic, so "help -- -h" ends in "unrecognised command
  // '-h'"; a second topic is always an error.
  for (std::string_view arg : args) {
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && is_help_flag(arg)) {
      return CliExit{0, sub_help(program, "help"), {}};
    } else if (!options_done && is_version_flag(arg)) {
      return version_exit();
    } else if (!options_done && looks_like_option(arg)) {
      return usage_error(program, fmt::format("unexpected option '{}'", arg), sub_usage(program, "help"));
    } else if (!topic) {
      topic = arg;
    } else {
      return usage_error(program, fmt::format("unexpected argument '{}'", arg), sub_usage(program, "help"));
    }
  }
  if (!topic) return CliExit{0, top_help(program), {}};
  if (*topic == "help" || find_subcommand(*topic)) return CliExit{0, sub_help(program, *topic), {}};
  return usage_error(program, fmt::format("unrecognised command '{}'", *topic), sub_usage(program, "help"));
}

std::variant<Cli, CliExit> parse_subcommand(std::string_view program, const SubcommandInfo& info,
                                            std::span<const std::string_view> args) {
  CliCommand command{info.kind, {}};
  bool have_node_id = false;
  bool options_done = false;
  for (std::string_view arg : args) {
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && is_help_flag(arg)) {
      return CliExit{0, sub_help(program, info.name), {}};
    } else if (!options_done && is_version_flag(arg)) {
      return version_exit();
    } else if (!options_done && looks_like_option(arg)) {
      return usage_error(program, fmt::format("unexpected option '{}'", arg), sub_usage(program, info.name));
    } else if (info.kind == CliCommandKind::TestConnect && !have_node_id) {
      command.node_id = std::string(arg);
      have_node_id = true;
    } else {
      return usage_error(program, fmt::format("unexpected argument '{}'", arg),
                         sub_usage(program, info.name));
    }
  }
  if (info.kind == CliCommandKind::TestConnect && !have_node_id) {
    return usage_error(program, "the required argument <NODE_ID> was not given",
                       sub_usage(program, info.name));
  }
  return Cli{std::move(command)};
}

}  // namespace

// "/usr/bin/varagent" gives "varagent"; an empty argv0 or one ending in a slash has no file name,
// so the default is used.
std::string program_name(std::string_view argv0) {
  std::string name = std::filesystem::path(argv0).filename().string();
  return name.empty() ? std::string("varagent") : name;
}

std::variant<Cli, CliExit> parse_command_line(std::string_view program,
                                              std::span<const std::string_view> args) {
  // Each pass either returns or, after "--", moves to the next argument, so only the first
  // argument that is not an option (or the one after "--") is read as the command. Options placed
  // after it belong to the subcommand.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // A trailing "--" gives the same result as no arguments at all.
      if (i + 1 == args.size()) return Cli{};
      arg = args[++i];
    } else if (is_help_flag(arg)) {
      return CliExit{0, top_help(program), {}};
    } else if (is_version_flag(arg)) {
      return version_exit();
    } else if (looks_like_option(arg)) {
      return usage_error(program, fmt::format("unexpected option '{}'", arg), top_usage(program));
    }
    auto rest = args.subspan(i + 1);
    if (arg == "help") return parse_help(program, rest);
    if (const auto* info = find_subcommand(arg)) return parse_subcommand(program, *info, rest);
    return usage_error(program, fmt::format("unrecognised command '{}'", arg), top_usage(program));
  }
  return Cli{};
}

}  // namespace va::agent
