/*
 * Registers the Lua source kind, wiring its argument record to the run function.
 */
#include "script/src/lua_source/kind.hpp"

#include "collector/src/source/wired.hpp"
#include "script/src/lua_source/run.hpp"

namespace va::script {

void register_lua(SourceFactory& factory) {
  factory.set(SourceType::Lua, wire_kind<LuaSourceArgs>(&run_lua));
}

}  // namespace va::script
