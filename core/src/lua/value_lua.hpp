// Values crossing between the agent and Lua scripts.
//
// Lua has one number type: an integral number in the signed 64-bit range
// becomes an Integer, any other finite number a Float, and the non-finite
// ones Null. A table of length 1 or more becomes an Array (elements in index
// order), any other table an Object. Timestamps and Null become nil.
#pragma once

#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/src/lua/state.hpp"
#include "core/src/value/value.hpp"

namespace va::lua {

// Nesting accepted in either direction; deeper tables and values, and tables
// that contain themselves, fail with a Conversion error.
inline constexpr int kMaxNesting = 128;

// The userdata type of a shared immutable byte string; becomes Bytes.
inline constexpr const char* kLuaBytesType = "va.LuaBytes";
struct LuaBytes {
  Text bytes;
};

// "0A:FF": two upper-case hex digits per byte, joined with ":".
std::string bytes_to_hex_text(std::string_view bytes);

// Raw forms, for code already running in protected mode (inside `protect` or
// a C function called from Lua). They raise Lua errors only when the state
// cannot allocate.
// Converts the Lua value at `index`; conversion failures come back as values.
std::expected<Value, LuaError> read_value(lua_State* L, int index);
// As read_value, raising a conversion failure as a Lua error: for functions
// that scripts call with their arguments.
Value check_value(lua_State* L, int index);
// Pushes the Lua form of `value`; raises a Lua error for values nested deeper
// than kMaxNesting.
void push_value(lua_State* L, const Value& value);
// Pushes a LuaBytes userdata sharing `bytes`.
void push_bytes(lua_State* L, Text bytes);

// Host-side forms: take the state's lock and run protected.
// Pushes the Lua form of `value` onto the state's stack.
std::expected<void, LuaError> to_lua(State& state, const Value& value);
// Converts the value at `index` of the state's stack (the stack is unchanged).
std::expected<Value, LuaError> from_lua(State& state, int index);

}  // namespace va::lua
