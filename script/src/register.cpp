/*
 * Registers the script source kinds by registering the Lua kind.
 */
#include "script/src/register.hpp"

#include "script/src/lua_source/kind.hpp"

namespace va {

void register_script_kinds(SourceFactory& factory) {
  script::register_lua(factory);
}

}  // namespace va
