// The `time` module: time.now and time.parse, whose result is a LuaDateTime
// userdata with the one method `seconds`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/lua/state.hpp"
#include "core/src/value/datetime.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/modules.hpp"
#include "script/src/runtime/time_parse.hpp"

namespace va::script {

namespace {

constexpr const char* kDateTimeType = "va.LuaDateTime";

// The userdata payload. The offset is stored too, but `seconds` exposes only the instant.
struct LuaDateTime {
  ParsedDateTime value;
};

int seconds_body(Args& a) {
  auto* dt = lua::test_userdata<LuaDateTime>(a.state(), 1, kDateTimeType);
  if (dt == nullptr) {
    // The message names what was passed instead: its type name, or "no value" when the call had no
    // argument.
    a.bad_argument(1, std::string("expected LuaDateTime, got ") +
                          (lua_isnone(a.state(), 1) ? "no value" : lua_type_name(a.state(), 1)));
  }
  lua_pushnumber(a.state(), static_cast<lua_Number>(dt->value.unix_seconds));
  return 1;
}

const HostFunction kSeconds{"seconds", "seconds", &seconds_body, nullptr};

int parse_body(Args& a) {
  const std::string text = a.text(1);
  auto parsed = parse_rfc3339(text);
  // The parser's message is passed through as the script error, e.g. "trailing input".
  if (!parsed) a.fail(parsed.error());
  lua_State* L = a.state();
  lua::push_userdata<LuaDateTime>(L, kDateTimeType, LuaDateTime{*parsed});
  // The metatable exists now; give it the method table once.
  lua_getmetatable(L, -1);
  lua_getfield(L, -1, "__index");
  // A nil __index means the method table has not been added yet; otherwise the one found is kept.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    push_host_function(L, kSeconds);
    lua_setfield(L, -2, "seconds");
    // The stack is userdata, metatable, method table, so -2 stores the method table into the
    // metatable.
    lua_setfield(L, -2, "__index");
  } else {
    lua_pop(L, 1);
  }
  // Pops the metatable, leaving the new userdata on top as the one result.
  lua_pop(L, 1);
  return 1;
}

}  // namespace

void add_time_module(ApiBuilder& api) {
  api.module("time").direct("now", &time_now).direct("parse", &parse_body);
}

}  // namespace va::script
