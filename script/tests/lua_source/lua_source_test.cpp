// The Lua source: settings, script assembly and globals, a test run through
// the scheduler, and whole runs through the luajob tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collector/src/scheduler/scheduler.hpp"
#include "core/src/async/runtime.hpp"
#include "script/src/lua_source/run.hpp"
#include "script/src/register.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script {
namespace {

using namespace testing;

Object obj(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}
Value text(const char* s) {
  return Value::from_string(s);
}

// One item's variables: overrides, and groups 1 (first) and 2.
struct Item {
  VarStore store;
  std::vector<int64_t> tree;
  Object overrides;

  VarScope scope() const { return VarScope(store, tree, &overrides); }

  std::expected<ScriptJob, SourceError> job(Object source_args) const {
    auto args = LuaSourceArgs::from_args(std::move(source_args));
    EXPECT_TRUE(args);
    auto [tx, rx] = async::channel<SchedulerMessage>();
    return make_lua_job(args->render(scope()), scope(), MessageEmitter(ItemId::item(42), std::nullopt, tx));
  }
};

std::vector<std::string> texts(const ScriptJob& job) {
  std::vector<std::string> out;
  for (const auto& t : job.scripts) out.push_back(t.str());
  return out;
}

TEST(LuaSettings, DefaultsAndTypes) {
  struct Case {
    Value timeout;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {Value::from_i64(30), std::chrono::seconds(30)},
      {Value::from_f64(30.0), kDefaultLuaTimeout},
      {text("30"), kDefaultLuaTimeout},
      {Value::from_i64(-1), kDefaultLuaTimeout},
      {Value::from_i64(0), std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    Item item;
    item.overrides = obj({{"lua.timeout", c.timeout}});
    EXPECT_EQ(LuaSettings::read(item.scope()).timeout, c.want) << c.timeout.to_json();
  }
  Item item;
  item.overrides = obj({{"system.enable_trace", Value::from_i64(1)}});
  EXPECT_FALSE(LuaSettings::read(item.scope()).enable_trace);
  item.overrides = obj({{"system.enable_trace", Value::from_bool(true)}});
  EXPECT_TRUE(LuaSettings::read(item.scope()).enable_trace);
  // A time-out beyond the clock's range means no deadline.
  item.overrides = obj({{"lua.timeout", Value::from_i64(INT64_MAX)}});
  auto job = item.job(obj({}));
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->timeout);
}

TEST(LuaSettings, MemoryOfAllJobsReachesTheJob) {
  struct Case {
    std::optional<Value> total;
    std::size_t want;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultMemoryTotal},
      {Value::from_i64(int64_t{64} << 20), std::size_t{64} << 20},
      {Value::from_i64(0), 0},
      {Value::from_i64(-1), kDefaultMemoryTotal},
      {Value::from_f64(1e6), kDefaultMemoryTotal},
      {text("1000000"), kDefaultMemoryTotal},
  };
  for (const auto& c : cases) {
    Item item;
    if (c.total) item.overrides = obj({{"lua.memory_total", *c.total}});
    auto job = item.job(obj({}));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->memory_total, c.want) << (c.total ? c.total->to_json() : "absent");
  }
}

TEST(LuaSource, ScriptOrderAndTemplates) {
  Item item;
  item.store.add_group(
      1,
      obj({{"name", text("world")}, {"cfg_script", text("return '{name}'")}, {"five", Value::from_i64(5)}}));
  item.tree = {1};
  item.overrides = obj({{"lua.prelude", text("p = '{name}'")}, {"lua.setup", text("s = '{name}'")}});
  auto job = item.job(obj({{"script", text("return '{name}'")}, {"script_from_config", text("cfg_script")}}));
  ASSERT_TRUE(job);
  EXPECT_EQ(texts(*job),
            (std::vector<std::string>{"p = '{name}'", "s = 'world'", "return 'world'", "return 'world'"}));
  EXPECT_EQ(job->ident, "Item(42)");
  EXPECT_EQ(job->timeout, std::chrono::steady_clock::duration(kDefaultLuaTimeout));

  auto five = item.job(obj({{"script_from_config", text("five")}}));
  ASSERT_TRUE(five);
  EXPECT_EQ(texts(*five), (std::vector<std::string>{"p = '{name}'", "s = 'world'", ""}));

  auto missing = item.job(obj({{"script_from_config", text("nowhere")}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Referenced lua script not found 'nowhere'");

  Item bare;
  auto none = bare.job(obj({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scripts.empty());
  ASSERT_TRUE(none->globals);
  EXPECT_TRUE(none->globals->empty());
}

TEST(LuaSource, CopyTo) {
  struct Case {
    const char* what;
    std::optional<Value> existing;  // "config" in the globals
    const char* json;               // the global's value, absent: null
  };
  const Case cases[] = {
      {"fresh", std::nullopt, R"({"a":1,"b":"{name}"})"},
      {"merged", Value::from_object(obj({{"a", Value::from_i64(5)}})), R"({"a":5,"b":"{name}"})"},
      {"not an object", Value::from_i64(7), "7"},
  };
  for (const auto& c : cases) {
    Item item;
    item.store.add_group(1, obj({{"a", Value::from_i64(1)}, {"b", text("{name}")}}));
    item.store.add_group(2, obj({{"name", text("x")}}));
    item.tree = {1, 2};
    item.overrides = obj({{"lua.config.copy_to", text("config")}});
    Object globals;
    if (c.existing) globals = obj({{"config", *c.existing}});
    auto job = item.job(obj({{"globals", Value::from_object(globals)}}));
    ASSERT_TRUE(job);
    const Value* config = job->globals->find("config");
    ASSERT_NE(config, nullptr) << c.what;
    EXPECT_EQ(config->to_json(), c.json) << c.what;
  }
  // No group, or an empty first group: no such global.
  for (bool empty_group : {false, true}) {
    Item item;
    if (empty_group) {
      item.store.add_group(1, obj({}));
      item.tree = {1};
    }
    item.overrides = obj({{"lua.config.copy_to", text("config")}});
    auto job = item.job(obj({}));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->globals->find("config"), nullptr);
  }
  // Globals given as arguments are rendered.
  Item item;
  item.store.add_group(1, obj({{"name", text("x")}}));
  item.tree = {1};
  auto job = item.job(obj({{"globals", Value::from_object(obj({{"g", text("{name}")}}))}}));
  EXPECT_EQ(job->globals->find("g")->to_json(), R"("x")");
}

// A test run through the scheduler: trace on, print output as Log events.
TEST(LuaSource, TestSourceThroughTheScheduler) {
  auto kinds = std::make_shared<SourceFactory>();
  register_script_kinds(*kinds);
  async::Runtime runtime(2);
  auto [events_tx, events_rx] = async::channel<Event>();
  auto handle = Scheduler::create(std::move(events_tx), 1000, 20, std::nullopt, std::move(kinds))
                    .start(runtime.executor());
  handle.add_config(1, obj({{"who", text("agent")}, {"code", text("return 'from config'")}}));

  struct Case {
    const char* script;
    std::vector<std::string> want;  // kind:payload of every event in order
  };
  const Case cases[] = {
      {"print('hi', 1) return {n = 1}", {"Log:hi\t1", "Value:{\"n\":1}"}},
      {"update_source_args({'k'}, 'v') return 2", {"SetSourceArgs:\"v\"", "Value:2"}},
      {"signal('RepeatPrevValue')", {"RepeatPreviousValue:"}},
      {"error('bad')", {"Error:runtime error: [string \"script\"]:1: bad"}},
      {"local t = os.time() sleep(1) return os.time() - t >= 1", {"Value:true"}},
  };
  for (const auto& c : cases) {
    auto result = runtime.block_on(
        handle.test_source(SourceType::Lua, obj({{"script", text(c.script)}}), obj({}), {1}));
    ASSERT_TRUE(result) << c.script;
    std::vector<std::string> got;
    for (const auto& e : *result) {
      std::string line(event_kind_name(e.kind()));
      line += ":";
      if (const auto* v = e.get_if<ValueEvent>()) line += v->value.to_json();
      if (const auto* l = e.get_if<LogEvent>()) line += l->message;
      if (const auto* s = e.get_if<SetSourceArgsEvent>()) line += s->value.to_json();
      if (const auto* err = e.get_if<ErrorEvent>())
        line += err->message.str().substr(0, c.want[0].size() - 6);
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << c.script;
  }
  auto from_config = runtime.block_on(
      handle.test_source(SourceType::Lua, obj({{"script_from_config", text("code")}}), obj({}), {1}));
  ASSERT_TRUE(from_config);
  ASSERT_EQ(from_config->size(), 1u);
  EXPECT_EQ((*from_config)[0].get_if<ValueEvent>()->value.to_json(), R"("from config")");

  auto missing = runtime.block_on(
      handle.test_source(SourceType::Lua, obj({{"script_from_config", text("nope")}}), obj({}), {1}));
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_NE((*missing)[0].get_if<ErrorEvent>()->message.str().find("Referenced lua script not found 'nope'"),
            std::string::npos);
  // A short time-out from the settings ends a busy script.
  auto busy =
      runtime.block_on(handle.test_source(SourceType::Lua, obj({{"script", text("while true do end")}}),
                                          obj({{"lua.timeout", Value::from_i64(1)}}), {}));
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->size(), 1u);
  EXPECT_EQ((*busy)[0].get_if<ErrorEvent>()->message.str(), kTimeoutText);
}

// --- luajob ----------------------------------------------------------------------

std::string run_command(const std::string& cmd) {
  return test_support::shell_output(cmd);
}

std::string luajob() {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/luajob/luajob";
}

// Runs the script (given on standard input) and gives the JSON lines.
std::string luajob_run(const std::string& script, const std::string& options = "") {
  // One file per test process: copies of this program may run side by side.
  const std::string path = ::testing::TempDir() + "/luajob_script_" + std::to_string(::getpid()) + ".lua";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  return run_command(luajob() + " " + options + " < " + path);
}

TEST(LuaJob, PrintsEveryMessage) {
  struct Case {
    const char* script;
    const char* options;
    const char* out;
  };
  const Case cases[] = {
      {"return {1, 'a', true, {b = 2.5}}", "",
       "{\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":[1,\"a\",true,{\"b\":2.5}]}\n"},
      {"print('x', nil) return 1", "--set system.enable_trace=true",
       "{\"event\":\"Log\",\"origin\":\"Item(1)\",\"message\":\"x\\tnil\"}\n"
       "{\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":1}\n"},
      {"signal('RepeatPrevValue')", "--item 'Item(9)'",
       "{\"event\":\"RepeatPreviousValue\",\"origin\":\"Item(9)\"}\n"},
      {"update_source_args({'a', 'b'}, {x = 1})", "",
       "{\"event\":\"SetSourceArgs\",\"origin\":\"Item(1)\",\"key_path\":[\"a\",\"b\"],\"value\":{\"x\":1}}\n"
       "{\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":null}\n"},
      {"return config.a + g", "--set lua.config.copy_to=config --config a=2 --globals '{\"g\":3}'",
       "{\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":5}\n"},
      {"return 1", "--item 'ItemDiscoveryRule(4)'",
       "{\"event\":\"ItemDiscovery\",\"origin\":\"ItemDiscoveryRule(4)\",\"items\":1}\n"},
      {"while true do end", "--set lua.timeout=1",
       "{\"event\":\"Error\",\"origin\":\"Item(1)\",\"message\":\"Lua script runner timeout:\\n\\tdeadline "
       "has "
       "elapsed\"}\n"},
  };
  for (const auto& c : cases) {
    std::string done =
        std::string("{\"message\":\"ItemDone\",\"origin\":\"") +
        (std::string(c.options).find("Item(9)") != std::string::npos         ? "Item(9)"
         : std::string(c.options).find("ItemDiscovery") != std::string::npos ? "ItemDiscoveryRule(4)"
                                                                             : "Item(1)") +
        "\"}\n";
    EXPECT_EQ(luajob_run(c.script, c.options), std::string(c.out) + done) << c.script;
  }
}

TEST(LuaJob, TwoSleepersSideBySide) {
  // Two jobs in two processes share nothing; within one runner two sleeping
  // jobs overlap, which the runner tests show. Here: one run, two waits in
  // with_timeout calls nested, finishing in about one second more than a run
  // that does not sleep (the program's own start, slower on a busy machine).
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(luajob_run("return 1").find("\"value\":1"), std::string::npos);
  const auto baseline = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  auto out = luajob_run("sleep(1) return 'slept'");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.find("\"value\":\"slept\""), std::string::npos) << out;
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 2 * baseline + 1900ms);
}

// The refusal of a wait inside pcall reads as the interpreter's own refusal
// of a yield across a C call.
TEST(LuaJob, YieldAcrossPcallMatchesTheInterpreter) {
  if (std::system("command -v lua5.1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lua5.1";
  const std::string reference = run_command(
      "lua5.1 -e \"local co = coroutine.create(function() return pcall(coroutine.yield, 1) end) "
      "local _, ok, e = coroutine.resume(co) io.write(e)\"");
  ASSERT_FALSE(reference.empty());
  auto out = luajob_run("local ok, e = pcall(sleep, 1) return e");
  EXPECT_EQ(out, "{\"event\":\"Value\",\"origin\":\"Item(1)\",\"value\":\"" + reference +
                     "\"}\n{\"message\":\"ItemDone\",\"origin\":\"Item(1)\"}\n");
}

}  // namespace
}  // namespace va::script
