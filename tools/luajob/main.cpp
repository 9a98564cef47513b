// luajob: runs one Lua item the way a scheduled run does (settings, script
// assembly, the script runner) and prints every message of the run as one
// JSON line, ending with the ItemDone message.
//
//   luajob [options] [FILE | -]
//     FILE or - (standard input)  the inline "script" argument; without one the
//                                 item has no inline script unless --no-script
//                                 is absent and standard input is read
//     --set NAME=VALUE            a variable seen first (such as lua.timeout)
//     --config NAME=VALUE         a variable of the item's first configuration group
//     --globals JSON              the "globals" argument (an object)
//     --script-from-config NAME   the "script_from_config" argument
//     --item ID                   Item(N), ItemDiscoveryRule(N),
//                                 NetworkDiscoveryRule(N) or None (default Item(1))
//     --no-script                 no inline script
// VALUE is read as JSON when it parses, else taken as text; @PATH reads the
// value's text from a file.
#include <asio/io_context.hpp>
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

#include "collector/src/scheduler/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/vars/vars.hpp"
#include "script/src/lua_source/lua_source.hpp"

namespace {

using namespace va;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "luajob: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: luajob [--set NAME=VALUE]... [--config NAME=VALUE]... [--globals JSON]\n"
               "              [--script-from-config NAME] [--item ID] [--no-script] [FILE | -]\n");
  std::exit(2);
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return read_all(in);
}

Value parse_value(std::string_view text) {
  if (text.starts_with("@")) return Value::from_string(read_file(std::string(text.substr(1))));
  if (auto v = Value::deserialize_json(text)) return std::move(*v);
  return Value::from_string(text);
}

std::pair<Text, Value> parse_assignment(std::string_view arg) {
  auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) usage("expected NAME=VALUE, got " + std::string(arg));
  return {Text(arg.substr(0, eq)), parse_value(arg.substr(eq + 1))};
}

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

std::string json_text(std::string_view text) {
  return Value::from_string(text).to_json();
}

std::string message_json(const SchedulerMessage& message) {
  if (const auto* done = std::get_if<ItemDoneMessage>(&message.data())) {
    return R"({"message":"ItemDone","origin":)" + json_text(done->item_id.debug()) + "}";
  }
  if (const auto* state = std::get_if<SetStateMessage>(&message.data())) {
    return R"({"message":"SetState","origin":)" + json_text(state->item_id.debug()) + R"(,"state":)" +
           state->state.to_json() + "}";
  }
  const Event& event = std::get<Event>(message.data());
  std::string out = R"({"event":)" + json_text(event_kind_name(event.kind()));
  if (auto origin = event.origin_id()) out += R"(,"origin":)" + json_text(origin->debug());
  if (const auto* e = event.get_if<ValueEvent>()) {
    out += R"(,"value":)" + e->value.to_json();
  } else if (const auto* e = event.get_if<ItemDiscoveryEvent>()) {
    out += R"(,"items":)" + e->items.to_json();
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
    out += R"(],"value":)" + e->value.to_json();
  }
  return out + "}";
}

asio::awaitable<void> print_messages(async::Receiver<SchedulerMessage> rx, int& status) {
  while (auto message = co_await rx.recv()) {
    std::cout << message_json(*message) << std::endl;
    if (std::holds_alternative<ItemDoneMessage>(message->data())) {
      status = 0;
      co_return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<Text, Value>> settings;
  std::vector<std::pair<Text, Value>> config;
  std::vector<std::pair<Text, Value>> source_args;
  std::optional<std::string> file;
  bool no_script = false;
  ItemId item = ItemId::item(1);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--set") {
      settings.push_back(parse_assignment(next()));
    } else if (arg == "--config") {
      config.push_back(parse_assignment(next()));
    } else if (arg == "--globals") {
      source_args.emplace_back("globals", parse_value(next()));
    } else if (arg == "--script-from-config") {
      source_args.emplace_back("script_from_config", Value::from_string(next()));
    } else if (arg == "--item") {
      item = parse_item(next());
    } else if (arg == "--no-script") {
      no_script = true;
    } else if (arg == "-" || !arg.starts_with("--")) {
      if (file) usage("more than one script file");
      file = std::string(arg);
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  if (!no_script) {
    std::string code = !file || *file == "-" ? read_all(std::cin) : read_file(*file);
    source_args.emplace_back("script", Value::from_string(std::move(code)));
  }

  VarStore store;
  std::vector<int64_t> tree;
  if (!config.empty()) {
    store.add_group(1, std::move(config));
    tree.push_back(1);
  }
  const Object overrides = Object::from_pairs(std::move(settings));
  const VarScope scope(store, tree, &overrides);

  auto args = LuaSourceArgs::from_args(Object::from_pairs(std::move(source_args)));
  if (!args) usage(args.error().display());
  const LuaSourceArgs rendered = args->render(scope);

  auto [tx, rx] = async::channel<SchedulerMessage>();
  {
    MessageEmitter emitter(item, std::nullopt, std::move(tx));
    if (auto ran = script::run_lua_source(rendered, scope, emitter); !ran)
      emitter.error(ran.error().display());
  }
  // The run ends with ItemDone once every copy of the emitter is gone.
  asio::io_context context(1);
  int status = 1;
  async::spawn(context.get_executor(), print_messages(std::move(rx), status));
  context.run();
  return status;
}
