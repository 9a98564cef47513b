// The `json` table: Lua values to compact JSON text and back, through the
// agent's own value type, so scripts see the conversions used everywhere
// else (object members in key order, integers beyond 64 bits read as
// floats, nesting limited to 127 levels).
//
// Both functions always finish within the call, so they are direct ones and
// work inside pcall.
#include <string>
#include <string_view>

#include "core/src/lua/value_lua.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace {

// The value and its text both count against the job's memory until the
// text is handed to Lua; the writing ends at the job's stop.
int encode(Args& a) {
  lua_State* L = a.state();
  const lua::CountedValue value = a.counted_value(1);
  JobJsonRoom room(job_of(L));
  std::string text;
  if (!value.value.write_json(text, room)) {
    stop_if_due(L);
    lua::raise(L, "not enough memory");
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

// The text is read where it lies in the state; the value made from it counts
// against the job's memory until its Lua form is made, and the reading ends
// at the job's stop.
int decode(Args& a) {
  lua_State* L = a.state();
  const std::string_view text = a.text_view(1);
  JobJsonBudget budget(job_of(L));
  auto value = Value::deserialize_json(text, budget);
  if (!value) {
    raise_if_budget_ended(L, value.error());
    a.fail(value.error().display());
  }
  lua::push_value(L, *value);
  return 1;
}

}  // namespace

void add_json_module(ApiBuilder& api) {
  api.module("json").direct("encode", &encode).direct("decode", &decode);
}

}  // namespace va::script
