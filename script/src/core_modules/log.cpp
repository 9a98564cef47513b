// The `log` table: scripts write records into the agent's own log (target
// "lua"), each prefixed with "[ident] ", where the ident is the state's
// named value "log.ident" ("lua" until log.set_ident changes it).
#include <string>

#include "core/src/log/log.hpp"
#include "core/src/lua/value_lua.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace {

constexpr const char* kIdentKey = "log.ident";
constexpr std::string_view kTarget = "lua";

// The display forms of all arguments joined by tabs; a value that cannot be
// converted fails the call, whatever the level. The text counts against the
// job's memory (in `charge`) before it grows by a long text.
std::string format_log_args(Args& a, MemoryCharge& charge) {
  lua_State* L = a.state();
  const int n = lua_gettop(L);
  std::string out;
  for (int i = 1; i <= n; ++i) {
    auto value = lua::read_counted_value(L, i);
    if (!value) {
      if (value.error().kind == lua::LuaError::Kind::Memory) lua::raise(L, value.error().message);
      a.fail(value.error().message);
    }
    const Value& v = value->value;
    const std::size_t text_bytes = v.as_text()    ? v.as_text()->size()
                                   : v.as_bytes() ? v.as_bytes()->size()
                                                  : 0;
    // Containers and other scalars display in a few bytes.
    if (!charge.resize(out.size() + text_bytes + 64)) lua::raise(L, "not enough memory");
    if (i > 1) out += '\t';
    v.write_display(out);
  }
  return out;
}

std::string log_ident(lua_State* L) {
  push_named_value(L, kIdentKey);
  std::string ident = "lua";
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    ident.assign(s, len);
  }
  lua_pop(L, 1);
  return ident;
}

template <log::Level level>
int write_record(Args& a) {
  MemoryCharge charge(job_of(a.state()));
  const std::string text = format_log_args(a, charge);
  if (!log::enabled(level, kTarget)) return 0;
  log::write(level, kTarget, "[" + log_ident(a.state()) + "] " + text);
  return 0;
}

int set_ident(Args& a) {
  const std::string ident = a.text(1);
  lua_pushlstring(a.state(), ident.data(), ident.size());
  set_named_value(a.state(), kIdentKey);
  return 0;
}

}  // namespace

void add_log_module(ApiBuilder& api) {
  api.module("log")
      .direct("set_ident", &set_ident)
      .direct("debug", &write_record<log::Level::Debug>)
      .direct("info", &write_record<log::Level::Info>)
      .direct("warn", &write_record<log::Level::Warn>)
      .direct("error", &write_record<log::Level::Error>);
}

}  // namespace va::script
