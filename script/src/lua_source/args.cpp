/*
 * Builds the Lua kind's argument record from a source's argument object, and renders a copy
 * against a variable scope; absent script fields stay empty.
 */
#include "script/src/lua_source/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<LuaSourceArgs, FieldError> LuaSourceArgs::from_args(Object source_args) {
  LuaSourceArgs a;
  a.script = template_arg(source_args, "script");
  a.script_from_config = template_arg(source_args, "script_from_config");
  a.globals = object_arg(source_args, "globals");
  return a;
}

LuaSourceArgs LuaSourceArgs::render(const VarScope& scope) const {
  LuaSourceArgs a;
  a.script = va::render(script, scope);
  a.script_from_config = va::render(script_from_config, scope);
  // Absent globals stay absent in the rendered copy rather than becoming an empty object.
  if (globals) a.globals = render_object_entries(*globals, scope);
  return a;
}

}  // namespace va
