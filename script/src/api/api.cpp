/*
 * Turns the process-wide API description into Lua values inside a state. The builders fill a deque
 * of ApiTable entries, and each host function's deque address becomes the light-userdata upvalue
 * of its C closures, so the description must outlive every state. add_api_globals hands the global
 * functions and module tables to LazyGlobals together with build callbacks. register_lua_api runs
 * the setup steps, sets the ident and adds functions to the standard tables at once. A suspending
 * function becomes a Lua wrapper made by a maker chunk cached in the registry, which pairs
 * call_suspending with call_finish.
 */
#include "script/src/api/api.hpp"

#include <utility>

#include "core/src/lua/state.hpp"

namespace va::script {

namespace {

// The seventeen module tables, in the order every state gets them.
constexpr std::string_view kModules[] = {"cache",  "dns",   "ssh",  "json", "log",     "ping",
                                         "snmp",   "store", "time", "http", "process", "registry",
                                         "system", "tcp",   "wmi",  "ws",   "uuid"};

// Every suspending function is this wrapper around its host function: the
// host function yields, and after the resumption `finish` delivers the
// outcome in a fresh call, where it may raise. The chunk's frames are left
// out of tracebacks.
constexpr std::string_view kWrapperMaker =
    "return function(raw, finish) return function(...) raw(...) return finish() end end\n";

// Registry key of the compiled wrapper maker, made once per state when its
// first suspending function is built.
const char kMakerKey = 0;

// Leaves the maker function on the stack. It comes from the registry when cached; otherwise it is
// compiled and run once, and a copy is stored under the address of kMakerKey so later functions of
// the same state reuse it.
void push_wrapper_maker(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kMakerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return;
  lua_pop(L, 1);
  // A load failure leaves its message on the stack, which lua_error raises. The chunk name
  // "=[host]" matches the one traceback skips.
  if (luaL_loadbuffer(L, kWrapperMaker.data(), kWrapperMaker.size(), "=[host]") != 0) lua_error(L);
  lua_call(L, 0, 1);
  lua_pushlightuserdata(L, const_cast<char*>(&kMakerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Pushes the function of `fn`: a closure over its description entry.
void push_function(lua_State* L, const HostFunction& fn) {
  // A direct function never yields, so a plain C closure is enough and no wrapper is built.
  if (fn.direct != nullptr) {
    lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
    lua_pushcclosure(L, call_direct, 1);
    return;
  }
  push_wrapper_maker(L);
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
  lua_pushcclosure(L, call_suspending, 1);
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
  lua_pushcclosure(L, call_finish, 1);
  // Calls the maker with the two closures as raw and finish, which replaces all three values with
  // the single wrapper function.
  lua_call(L, 2, 1);
}

void build_global_function(lua_State* L, const void* data) {
  push_function(L, *static_cast<const HostFunction*>(data));
}

void build_module_table(lua_State* L, const void* data) {
  const auto& table = *static_cast<const ApiTable*>(data);
  lua_createtable(L, 0, static_cast<int>(table.functions.size()));
  for (const HostFunction& fn : table.functions) {
    push_function(L, fn);
    lua_setfield(L, -2, fn.key.c_str());
  }
}

}  // namespace

TableBuilder& TableBuilder::direct(std::string_view key, DirectBody body) {
  HostFunction fn;
  fn.key = key;
  // The name used in errors and tracebacks: key "parse" in module "time" gives "time.parse", while
  // a global keeps just its key.
  fn.name = table_.name.empty() ? std::string(key) : table_.name + "." + std::string(key);
  fn.direct = body;
  table_.functions.push_back(std::move(fn));
  return *this;
}

TableBuilder& TableBuilder::suspending(std::string_view key, SuspendingBody body) {
  HostFunction fn;
  fn.key = key;
  fn.name = table_.name.empty() ? std::string(key) : table_.name + "." + std::string(key);
  fn.suspending = body;
  table_.functions.push_back(std::move(fn));
  return *this;
}

TableBuilder& TableBuilder::stepping(std::string_view key, SteppingBody body) {
  HostFunction fn;
  fn.key = key;
  fn.name = table_.name.empty() ? std::string(key) : table_.name + "." + std::string(key);
  fn.stepping = body;
  table_.functions.push_back(std::move(fn));
  return *this;
}

// Fixes the table order: globals, then the seventeen modules, then string and table. Later lookups
// then find these entries instead of appending new ones.
ApiBuilder::ApiBuilder() {
  find_or_add(ApiTable::Kind::Globals, "");
  for (auto name : kModules) find_or_add(ApiTable::Kind::Module, name);
  find_or_add(ApiTable::Kind::Standard, "string");
  find_or_add(ApiTable::Kind::Standard, "table");
}

// A linear search. A deque keeps earlier references valid when a table is appended, and the
// TableBuilder this returns relies on that.
ApiTable& ApiBuilder::find_or_add(ApiTable::Kind kind, std::string_view name) {
  for (auto& t : tables_) {
    if (t.kind == kind && t.name == name) return t;
  }
  ApiTable t;
  t.kind = kind;
  t.name = name;
  tables_.push_back(std::move(t));
  return tables_.back();
}

TableBuilder ApiBuilder::globals() {
  return TableBuilder(find_or_add(ApiTable::Kind::Globals, ""));
}

TableBuilder ApiBuilder::module(std::string_view name) {
  return TableBuilder(find_or_add(ApiTable::Kind::Module, name));
}

TableBuilder ApiBuilder::standard(std::string_view name) {
  return TableBuilder(find_or_add(ApiTable::Kind::Standard, name));
}

void push_host_function(lua_State* L, const HostFunction& fn) {
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
  lua_pushcclosure(L, call_direct, 1);
}

void set_named_value(lua_State* L, const char* key) {
  lua_setfield(L, LUA_REGISTRYINDEX, key);
}

void push_named_value(lua_State* L, const char* key) {
  lua_getfield(L, LUA_REGISTRYINDEX, key);
}

void add_api_globals(LazyGlobals& lazy, const ApiBuilder& api) {
  for (const ApiTable& table : api.tables()) {
    switch (table.kind) {
      case ApiTable::Kind::Globals:
        for (const HostFunction& fn : table.functions) lazy.add(fn.key, build_global_function, &fn);
        break;
      case ApiTable::Kind::Module: lazy.add(table.name, build_module_table, &table); break;
      // Standard tables already exist in the state; register_lua_api adds to them.
      case ApiTable::Kind::Standard: break;
    }
  }
}

void register_lua_api(lua_State* L, const ApiBuilder& api, const std::optional<std::string>& ident) {
  lua::StackGuard guard(L);
  luaL_checkstack(L, 8, "API registration");

  // Setups run before any function is set.
  for (StateSetup step : api.setups()) step(L);

  if (ident) {
    lua_pushlstring(L, ident->data(), ident->size());
    // Two copies of the ident: one is popped into the named value, the other into the global.
    lua_pushvalue(L, -1);
    set_named_value(L, "ident");
    lua_setglobal(L, "EXEC_IDENT");
  }

  for (const ApiTable& table : api.tables()) {
    if (table.kind != ApiTable::Kind::Standard) continue;
    lua_getglobal(L, table.name.c_str());
    // A standard library that was not opened before this call raises here; it is never created.
    if (!lua_istable(L, -1)) {
      lua::raise(L, "the standard table '" + table.name + "' is missing");
    }
    for (const HostFunction& fn : table.functions) {
      push_function(L, fn);
      lua_setfield(L, -2, fn.key.c_str());
    }
    // Pops the standard table before the next one is fetched.
    lua_pop(L, 1);
  }
}

}  // namespace va::script
