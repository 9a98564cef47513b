// The named value "emitter": the job's message emitter kept in its Lua
// state, so that host functions can send events for the running item.
#pragma once

#include <lua.hpp>

#include <optional>

#include "collector/src/events/emitter.hpp"

namespace va::script {

// Moves `emitter` into the state as the named value "emitter"; it is
// released when the state closes. Protected context.
void store_emitter(lua_State* L, MessageEmitter emitter);
// A fresh copy of the named value, or nullopt when the state has none.
std::optional<MessageEmitter> emitter_of(lua_State* L);

}  // namespace va::script
