// The Lua source text of a value, for templates that paste a variable into a
// script ("{cfg:lua}"). The text is a Lua 5.1 expression that evaluates to the
// value: strings and byte strings as quoted, escaped strings, objects as
// tables with ["key"] = value fields, arrays as {v1, v2}, timestamps as
// quoted RFC 3339 texts, infinities as math.huge, Null as nil.
#pragma once

#include <string>

#include "core/src/value/value.hpp"

namespace va {

std::string to_lua_literal(const Value& value);
// Appends the literal to `out`. Nesting is walked without recursion, so any
// depth a peer can send is safe.
void write_lua_literal(const Value& value, std::string& out);

}  // namespace va
