#include "script/src/api/lazy_globals.hpp"

#include <utility>

namespace va::script {

namespace {

// Registry keys: the set of names a state has built or seen assigned, and the
// marker field of the loader's metatable.
const char kSeenKey = 0;
const char kLoaderMark = 0;

const LazyGlobals& lazy_of(lua_State* L) {
  return *static_cast<const LazyGlobals*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Pushes the table of names this state has built or seen assigned.
void push_seen(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kSeenKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, const_cast<char*>(&kSeenKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool seen(lua_State* L, int index) {
  push_seen(L);
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  const bool was = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return was;
}

void mark_seen(lua_State* L, int index) {
  push_seen(L);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Builds the value of the name at `index` (a registered one), stores it in
// the globals and leaves it on the stack. Marked seen only once built: a
// build that fails (out of memory, under pcall) is tried again on the next
// read.
void build_into_globals(lua_State* L, const LazyGlobals::Entry& entry, int index) {
  entry.build(L, entry.data);
  mark_seen(L, index);
  lua_pushvalue(L, index);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

// __index of the globals: (table, key).
int lazy_index(lua_State* L) {
  if (lua_type(L, 2) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* name = lua_tolstring(L, 2, &len);
    if (const auto* entry = lazy_of(L).find(std::string_view(name, len)); entry && !seen(L, 2)) {
      build_into_globals(L, *entry, 2);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// __newindex of the globals: (table, key, value). An assignment to a name
// not built yet replaces it: it is never built afterwards.
int lazy_newindex(lua_State* L) {
  if (lua_type(L, 2) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* name = lua_tolstring(L, 2, &len);
    if (lazy_of(L).find(std::string_view(name, len))) mark_seen(L, 2);
  }
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 0;
}

bool loader_installed(lua_State* L) {
  if (!lua_getmetatable(L, LUA_GLOBALSINDEX)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kLoaderMark));
  lua_rawget(L, -2);
  const bool ours = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return ours;
}

// Builds every name not built or assigned yet and drops the loader.
void build_all(lua_State* L, const LazyGlobals& lazy) {
  for (const auto& [name, entry] : lazy.entries()) {
    lua_pushlstring(L, name.data(), name.size());
    const int key = lua_gettop(L);
    lua_pushvalue(L, key);
    lua_rawget(L, LUA_GLOBALSINDEX);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!seen(L, key) && !present) {
      build_into_globals(L, entry, key);
      lua_pop(L, 1);
    }
    mark_seen(L, key);
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  lua_setmetatable(L, LUA_GLOBALSINDEX);
}

// A function that looks past the loader: (original, lazy) upvalues. When its
// first argument is the globals table and the loader is still there, every
// name is built first.
int looking_past(lua_State* L) {
  if (lua_rawequal(L, 1, LUA_GLOBALSINDEX) && loader_installed(L)) {
    const int top = lua_gettop(L);
    build_all(L, *static_cast<const LazyGlobals*>(lua_touserdata(L, lua_upvalueindex(2))));
    lua_settop(L, top);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// package.preload entry of a standard library: require builds it too (once
// built, require finds it in package.loaded and never comes here).
int lazy_preload(lua_State* L) {
  const auto* entry = static_cast<const LazyGlobals::Entry*>(lua_touserdata(L, lua_upvalueindex(1)));
  entry->build(L, entry->data);
  return 1;
}

}  // namespace

void LazyGlobals::add(std::string name, Build build, const void* data, bool preload) {
  entries_.insert_or_assign(std::move(name), Entry{build, data, preload});
}

const LazyGlobals::Entry* LazyGlobals::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void install_lazy_globals(lua_State* L, const LazyGlobals& lazy) {
  luaL_checkstack(L, 8, "lazy globals");
  auto* data = const_cast<LazyGlobals*>(&lazy);

  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "preload");
    if (lua_istable(L, -1)) {
      for (const auto& [name, entry] : lazy.entries()) {
        if (!entry.preload) continue;
        lua_pushlightuserdata(L, const_cast<LazyGlobals::Entry*>(&entry));
        lua_pushcclosure(L, lazy_preload, 1);
        lua_setfield(L, -2, name.c_str());
      }
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  for (const char* name : {"next", "pairs", "rawget", "rawset", "getmetatable", "setmetatable"}) {
    lua_getglobal(L, name);
    if (!lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushlightuserdata(L, data);
    lua_pushcclosure(L, looking_past, 2);
    lua_setglobal(L, name);
  }

  lua_createtable(L, 0, 3);
  lua_pushlightuserdata(L, data);
  lua_pushcclosure(L, lazy_index, 1);
  lua_setfield(L, -2, "__index");
  lua_pushlightuserdata(L, data);
  lua_pushcclosure(L, lazy_newindex, 1);
  lua_setfield(L, -2, "__newindex");
  lua_pushlightuserdata(L, const_cast<char*>(&kLoaderMark));
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_setmetatable(L, LUA_GLOBALSINDEX);
}

}  // namespace va::script
