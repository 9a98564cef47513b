// The Lua kind's argument record: the script (or the name of a variable that
// holds it) and the globals handed to it, rendered before each run.
#pragma once

#include <expected>
#include <optional>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct LuaSourceArgs {
  std::optional<StringWithVars> script;
  std::optional<StringWithVars> script_from_config;  // names a variable holding the script
  std::optional<Object> globals;

  static std::expected<LuaSourceArgs, FieldError> from_args(Object source_args);
  LuaSourceArgs render(const VarScope& scope) const;
};

}  // namespace va
