#include "script/src/register.hpp"

#include "script/src/lua_source/run.hpp"

namespace va {

void register_script_kinds(SourceFactory& factory) {
  script::add_lua_kind(factory);
}

}  // namespace va
