// The `json` table: Lua values to compact JSON text and back, through the
// agent's own value type, so scripts see the conversions used everywhere
// else (object members in key order, integers beyond 64 bits read as
// floats, nesting limited to 127 levels).
//
// Both functions always finish within the call, so they are direct ones and
// work inside pcall.
#include <string>

#include "core/src/lua/value_lua.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace {

// The value and its text both count against the job's memory until the
// text is handed to Lua.
int encode(Args& a) {
  const lua::CountedValue value = a.counted_value(1);
  JobJsonRoom room(job_of(a.state()));
  std::string text;
  if (!value.value.write_json(text, room)) lua::raise(a.state(), "not enough memory");
  lua_pushlstring(a.state(), text.data(), text.size());
  return 1;
}

int decode(Args& a) {
  const std::string text = a.text(1);
  auto value = Value::deserialize_json(text);
  if (!value) a.fail(value.error().display());
  lua::push_value(a.state(), *value);
  return 1;
}

}  // namespace

void add_json_module(ApiBuilder& api) {
  api.module("json").direct("encode", &encode).direct("decode", &decode);
}

}  // namespace va::script
