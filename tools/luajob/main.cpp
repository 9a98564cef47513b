// luajob: runs one Lua item the way a scheduled run does (settings, script
// assembly, the script runner) and prints every message of the run as one
// JSON line, ending with the ItemDone message.
// The options are in kHelp below (`luajob --help`).
#include <algorithm>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/logging/logging.hpp"
#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/vars/vars.hpp"
#include "script/src/lua_source/run.hpp"
#include "script/src/runtime/runner.hpp"

namespace {

using namespace va;

constexpr const char* kHelp =
    "luajob: runs Lua items the way a scheduled run does and prints every message\n"
    "of each run as one JSON line, ending with the ItemDone message.\n"
    "\n"
    "usage: luajob [options] [FILE | -]...\n"
    "\n"
    "  FILE or -                    the item's inline script, from a file or from standard\n"
    "                               input; each further FILE is one more item, run at the\n"
    "                               same time. Without a FILE standard input is read,\n"
    "                               unless --no-script is given\n"
    "  --set NAME=VALUE             a variable seen first (such as lua.timeout)\n"
    "  --config NAME=VALUE          a variable of the item's first configuration group\n"
    "  --globals JSON               the \"globals\" argument (an object)\n"
    "  --script-from-config NAME    the \"script_from_config\" argument\n"
    "  --item ID                    Item(N), ItemDiscoveryRule(N), NetworkDiscoveryRule(N)\n"
    "                               or None; the k-th --item names the k-th item\n"
    "                               (default Item(k))\n"
    "  --no-script                  no inline script\n"
    "  --runs N                     runs every item N times, each run after the previous\n"
    "                               one's ItemDone, as the schedule does\n"
    "  --log-dir DIR                writes the agent's log file into DIR\n"
    "  --help, -h                   prints this help and exits\n"
    "\n"
    "VALUE is read as JSON when it parses, else taken as text; @PATH reads the\n"
    "value's text from a file. The exit status is 0 once every run is done, 2 for a\n"
    "wrong command line.\n";

// Every command-line error, and also an unreadable script or value file through read_file, ends
// here with status 2 after the reason and a short usage summary.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "luajob: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: luajob [--set NAME=VALUE]... [--config NAME=VALUE]... [--globals JSON]\n"
               "              [--script-from-config NAME] [--item ID]... [--no-script] [--runs N]\n"
               "              [--log-dir DIR] [FILE | -]...\n");
  std::exit(2);
}

// Reads the stream to its end as raw bytes; used for script files and for standard input alike.
std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return read_all(in);
}

// An @ prefix wins over JSON: "@conf.json" yields that file's text as a string, never parsed.
// Otherwise text that parses as JSON becomes that value, and "abc", which does not parse, becomes
// the text abc.
Value parse_value(std::string_view text) {
  if (text.starts_with("@")) return Value::from_string(read_file(std::string(text.substr(1))));
  if (auto v = Value::deserialize_json(text)) return std::move(*v);
  return Value::from_string(text);
}

// Splits at the first '=', so "a=b=c" gives name a and value "b=c"; a missing '=' or an empty name
// such as "=1" ends in usage.
std::pair<Text, Value> parse_assignment(std::string_view arg) {
  auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) usage("expected NAME=VALUE, got " + std::string(arg));
  return {Text(arg.substr(0, eq)), parse_value(arg.substr(eq + 1))};
}

// Takes the digits between the parentheses: for "Item(7)" open is 4 and the size 7, so substr(5,
// 1) yields "7". A kind other than the three listed, or text without a closing parenthesis, ends
// in usage.
ItemId parse_item(std::string_view text) {
  if (text == "None") return ItemId::none();
  auto open = text.find('(');
  if (open == std::string_view::npos || !text.ends_with(")")) usage("bad item id " + std::string(text));
  std::string_view kind = text.substr(0, open);
  int64_t id = std::stoll(std::string(text.substr(open + 1, text.size() - open - 2)));
  if (kind == "Item") return ItemId::item(id);
  if (kind == "ItemDiscoveryRule") return ItemId::item_discovery_rule(id);
  if (kind == "NetworkDiscoveryRule") return ItemId::network_discovery_rule(id);
  usage("bad item id " + std::string(text));
}

// Quotes and escapes the text by way of a string Value, so every name and message put into a line
// is valid JSON.
std::string json_text(std::string_view text) {
  return Value::from_string(text).to_json();
}

// Hands what is written so far to standard output whenever the line would
// grow, so that a large value is never held a second time as its whole text.
struct StdoutRoom final : Value::JsonRoom {
  // Least room reserved after each hand-over, so small values do not cause a write each time.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Writes and empties the buffer, then reserves at least what write_json asked for: a request for
  // 100 bytes reserves 1 MiB, one for 3 MiB reserves 3 MiB. Returning true lets the writer go on
  // into the emptied buffer.
  bool make_room(std::string& out, std::size_t needed) override {
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
    out.reserve(std::max(needed, kChunk));
    return true;
  }
};

// If write_json needs room, the head of the line already in out goes to standard output first, so
// head and value come out in order and out keeps only the unwritten tail.
void put_json(std::string& out, const Value& value) {
  StdoutRoom room;
  value.write_json(out, room);
}

// Writes the message as one JSON line.
void write_message(const SchedulerMessage& message) {
  std::string out;  // what is not yet written
  if (const auto* done = std::get_if<ItemDoneMessage>(&message.data())) {
    out += R"({"message":"ItemDone","origin":)" + json_text(done->item_id.debug());
  } else if (const auto* state = std::get_if<SetStateMessage>(&message.data())) {
    out += R"({"message":"SetState","origin":)" + json_text(state->item_id.debug()) + R"(,"state":)";
    put_json(out, state->state);
  } else {
    const Event& event = std::get<Event>(message.data());
    // Events are keyed "event" instead of "message"; kinds other than the five handled below print
    // only their kind and origin.
    out += R"({"event":)" + json_text(event_kind_name(event.kind()));
    if (auto origin = event.origin_id()) out += R"(,"origin":)" + json_text(origin->debug());
    if (const auto* e = event.get_if<ValueEvent>()) {
      out += R"(,"value":)";
      put_json(out, e->value);
    } else if (const auto* e = event.get_if<ItemDiscoveryEvent>()) {
      out += R"(,"items":)";
      put_json(out, e->items);
    } else if (const auto* e = event.get_if<LogEvent>()) {
      out += R"(,"message":)" + json_text(e->message);
    } else if (const auto* e = event.get_if<ErrorEvent>()) {
      out += R"(,"message":)" + json_text(e->message.view());
    } else if (const auto* e = event.get_if<SetSourceArgsEvent>()) {
      out += R"(,"key_path":[)";
      for (std::size_t i = 0; i < e->key_path.size(); ++i) {
        if (i > 0) out += ',';
        out += json_text(e->key_path[i]);
      }
      out += R"(],"value":)";
      put_json(out, e->value);
    }
  }
  // Closes the object and writes the remaining tail; the flush lets a reader of a pipe see each
  // message as soon as it is printed.
  out += "}\n";
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
}

// One item to run: its identity, rendered arguments and the runs left.
struct Plan {
  ItemId item;
  LuaSourceArgs args;
  // Counts runs not yet started; start_run lowers it before each run, so with --runs 3 it goes 2,
  // 1, 0 as the runs start.
  int runs_left = 1;
};

// When run_lua fails, its error is sent through the same emitter as an error event, so the failure
// appears in the output like any other message of the run.
void start_run(Plan& plan, const VarScope& scope, const async::Sender<SchedulerMessage>& tx) {
  --plan.runs_left;
  MessageEmitter emitter(plan.item, std::nullopt, tx);
  if (auto ran = script::run_lua(plan.args, scope, emitter); !ran) emitter.error(ran.error().display());
}

// Prints every message; an item's next run starts when its run is done, and
// the tool ends once every item's last run is.
asio::awaitable<void> print_messages(async::Receiver<SchedulerMessage> rx, std::vector<Plan>& plans,
                                     const VarScope& scope, async::Sender<SchedulerMessage> tx, int& status) {
  // Items whose last run has not ended; each plan lowers it once, at the ItemDone that finds its
  // runs_left at 0.
  std::size_t running = plans.size();
  while (auto message = co_await rx.recv()) {
    write_message(*message);
    // Only ItemDone drives the schedule; every other message is just printed.
    const auto* done = std::get_if<ItemDoneMessage>(&message->data());
    if (done == nullptr) continue;
    for (auto& plan : plans) {
      if (plan.item != done->item_id) continue;
      // With --runs 2 and two items both start with 1 left; A's first ItemDone starts A again with
      // 0 left, A's second lowers running from 2 to 1, and B's last lowers it to 0 and ends the
      // loop.
      if (plan.runs_left > 0) {
        start_run(plan, scope, tx);
      } else if (--running == 0) {
        // Only this path sets success; if recv ends first, status keeps the 1 set in main.
        status = 0;
        co_return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As in the agent: a write to a pipe whose reader has gone (a script's, or
  // the tool's own lines) fails with "Broken pipe" instead of ending the tool.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<Text, Value>> settings;
  std::vector<std::pair<Text, Value>> config;
  std::vector<std::pair<Text, Value>> source_args;
  std::vector<std::string> files;
  bool no_script = false;
  std::vector<ItemId> items;
  int runs = 1;
  std::optional<std::string> log_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the following argument as this option's value and moves i past it; an option given
    // last without its value ends in usage.
    auto next = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--set") {
      settings.push_back(parse_assignment(next()));
    } else if (arg == "--config") {
      config.push_back(parse_assignment(next()));
    } else if (arg == "--globals") {
      source_args.emplace_back("globals", parse_value(next()));
    } else if (arg == "--script-from-config") {
      // Unlike --globals, this value is kept as text and never parsed as JSON.
      source_args.emplace_back("script_from_config", Value::from_string(next()));
    } else if (arg == "--item") {
      items.push_back(parse_item(next()));
    } else if (arg == "--no-script") {
      no_script = true;
    } else if (arg == "--runs") {
      // atoi gives 0 for text that is not a number, which the check below rejects together with
      // negatives.
      runs = std::atoi(std::string(next()).c_str());
      if (runs < 1) usage("--runs needs a number of at least 1");
    } else if (arg == "--log-dir") {
      log_dir = std::string(next());
    } else if (arg == "-" || !arg.starts_with("--")) {
      files.emplace_back(arg);
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  // The sink is opened only after the whole command line was accepted; failing to open it exits
  // with status 2 like a bad option.
  if (log_dir) {
    auto sink =
        agent::logging::make_file_sink(*log_dir, "varagent", [] { return std::chrono::system_clock::now(); });
    if (!sink) usage("cannot open the log file: " + sink.error());
    log::set_sink(std::move(*sink));
  }
  // With --no-script one nameless entry stands for a single item whose arguments lack "script";
  // with no FILE at all, one item reads its script from standard input.
  if (no_script) {
    if (!files.empty()) usage("--no-script with a script file");
    files.emplace_back();
  } else if (files.empty()) {
    files.emplace_back("-");
  }

  VarStore store;
  std::vector<int64_t> tree;
  // The --config values form group 1, and tree lists that one group for the scope; without
  // --config both stay empty.
  if (!config.empty()) {
    store.add_group(1, std::move(config));
    tree.push_back(1);
  }
  // The --set pairs become the scope's overrides, which the help text describes as seen first.
  const Object overrides = Object::from_pairs(std::move(settings));
  const VarScope scope(store, tree, &overrides);

  std::vector<Plan> plans;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // Each item starts from a copy of the shared --globals and --script-from-config arguments and
    // then adds its own script.
    auto item_args = source_args;
    if (!no_script) {
      std::string code = files[k] == "-" ? read_all(std::cin) : read_file(files[k]);
      item_args.emplace_back("script", Value::from_string(std::move(code)));
    }
    auto args = LuaSourceArgs::from_args(Object::from_pairs(std::move(item_args)));
    if (!args) usage(args.error().display());
    // Ids are 1-based by position: with two --item options the third file gets Item(3).
    const ItemId item = k < items.size() ? items[k] : ItemId::item(static_cast<int64_t>(k) + 1);
    // A repeated id is refused because print_messages matches each ItemDone to its plan by id
    // alone.
    for (const auto& plan : plans) {
      if (plan.item == item) usage("two items named " + item.debug());
    }
    // Arguments are rendered once here, so every run of this plan uses the same rendered values.
    plans.push_back(Plan{item, args->render(scope), runs});
  }

  // A run ends with ItemDone once every copy of its emitter is gone.
  auto [tx, rx] = async::channel<SchedulerMessage>();
  // Every item starts before the printer is spawned; their messages wait in the channel until
  // context.run starts receiving them.
  for (auto& plan : plans) start_run(plan, scope, tx);
  asio::io_context context(1);
  int status = 1;
  // print_messages gets the sender so that it can start the further runs of --runs.
  async::spawn(context.get_executor(), print_messages(std::move(rx), plans, scope, std::move(tx), status));
  context.run();
  // The script thread ends before the program's static state goes.
  script::ScriptRunner::stop();
  script::ScriptRunner::release();
  return status;
}
