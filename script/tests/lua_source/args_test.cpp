#include "script/src/lua_source/args.hpp"

#include <gtest/gtest.h>

namespace va {
namespace {

Object args(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}
Value str(std::string_view s) {
  return Value::from_string(s);
}

TEST(LuaSourceArgs, RendersTheScriptAndTheGlobals) {
  VarStore store;
  store.add_group(1, args({{"h", str("host1")}, {"c", str("uptime")}}));
  std::vector<int64_t> tree{1};
  VarScope scope{store, tree};

  auto lua = LuaSourceArgs::from_args(
                 args({{"script", str("return '{h}'")},
                       {"globals", Value::from_pairs({{"target", str("{h}")}, {"n", Value::from_i64(2)}})}}))
                 ->render(scope);
  EXPECT_EQ(lua.script->view(), "return 'host1'");
  EXPECT_EQ(lua.globals->find("target")->as_str(), "host1");
  EXPECT_EQ(lua.globals->find("n")->as_i64(), 2);
  EXPECT_EQ(lua.script_from_config, std::nullopt);
  EXPECT_EQ(LuaSourceArgs::from_args(args({{"globals", Value::from_vec({})}}))->globals, std::nullopt);
}

}  // namespace
}  // namespace va
