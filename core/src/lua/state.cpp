/*
 * Runs Lua and C++ code in protected mode on a Lua 5.1 state. Two C functions, a trampoline that
 * runs a C++ body and a message handler that adds a traceback, live in the registry under the
 * addresses of two static bytes. run_protected calls the trampoline through lua_pcall, so an
 * exception thrown by the body becomes a Lua error. take_error turns a failed status into a
 * LuaError and pops the error object. State::create does its allocating setup inside lua_cpcall,
 * so a memory failure comes back as an error.
 */
#include "core/src/lua/state.hpp"

#include <cstdio>

namespace va::lua {

namespace {

// Registry keys: the addresses of these objects, pushed as light userdata,
// so lookups never allocate.
const char kTrampolineKey = 0;
// Only the address is used, so two objects with equal values still give two distinct keys.
const char kTracebackKey = 0;

int trampoline(lua_State* L) {
  auto* body = static_cast<detail::ProtectedBody*>(lua_touserdata(L, 1));
  // With the body pointer gone, the body finds its own arguments at indices 1..nargs.
  lua_remove(L, 1);
  try {
    return body->run(L);
  } catch (const std::bad_alloc&) {
    lua_pushliteral(L, "not enough memory");
  } catch (const std::exception& e) {
    // Lua's own errors are not std::exceptions and pass through untouched.
    lua_pushstring(L, e.what());
  }
  return lua_error(L);
}

// Message handler: appends a traceback through debug.traceback when the
// debug library is loaded, else keeps the message.
int traceback_handler(lua_State* L) {
  // A non-string error object comes back unchanged, with no traceback.
  if (!lua_isstring(L, 1)) return 1;
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  // Level 2 leaves this handler out of the traceback.
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

int install_helpers(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kTrampolineKey));
  lua_pushcfunction(L, trampoline);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackKey));
  lua_pushcfunction(L, traceback_handler);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the registry entry at `key`, installing the helpers on first use.
bool push_helper(lua_State* L, const char* key) {
  if (!lua_checkstack(L, 2)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  // Installing allocates, so it runs under lua_cpcall. On failure the error object is popped and
  // the caller reports a memory error.
  if (lua_cpcall(L, install_helpers, nullptr) != 0) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  return true;
}

int open_libs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

}  // namespace

LuaError take_error(lua_State* L, int status) {
  LuaError e;
  switch (status) {
    case LUA_ERRSYNTAX: e.kind = LuaError::Kind::Syntax; break;
    case LUA_ERRMEM: e.kind = LuaError::Kind::Memory; break;
    case LUA_ERRERR: e.kind = LuaError::Kind::Handler; break;
    default: e.kind = LuaError::Kind::Runtime; break;
  }
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      e.message.assign(s, len);
      break;
    }
    case LUA_TNUMBER: {
      // Formatted here: converting in place would allocate outside protection.
      char buf[64];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, -1));
      e.message = buf;
      break;
    }
    default:
      e.message = std::string("(error object is a ") + lua_typename(L, lua_type(L, -1)) + " value)";
      break;
  }
  lua_pop(L, 1);
  return e;
}

namespace detail {

std::expected<void, LuaError> run_protected(lua_State* L, ProtectedBody& body, int nargs, int nresults) {
  if (!push_helper(L, &kTrampolineKey)) {
    lua_pop(L, nargs);
    return std::unexpected(LuaError{LuaError::Kind::Memory, "cannot set up a protected call"});
  }
  lua_pushlightuserdata(L, &body);
  // ... args fn body  ->  ... fn body args
  lua_insert(L, -(nargs + 2));
  // With nargs 2, the stack a1 a2 fn body becomes body a1 a2 fn after the first insert, and fn
  // body a1 a2 after the second.
  lua_insert(L, -(nargs + 2));
  // The extra argument is the body pointer, which the trampoline takes first.
  int status = lua_pcall(L, nargs + 1, nresults, 0);
  if (status != 0) return std::unexpected(take_error(L, status));
  return {};
}

}  // namespace detail

std::expected<void, LuaError> pcall(lua_State* L, int nargs, int nresults, bool traceback) {
  int handler = 0;
  if (traceback) {
    if (!push_helper(L, &kTracebackKey)) {
      lua_pop(L, nargs + 1);
      return std::unexpected(LuaError{LuaError::Kind::Memory, "cannot set up a protected call"});
    }
    // This is the called function's index, and the handler is inserted there. With fn at 3 and two
    // arguments, top is 6 after the push, so handler = 6 - 2 - 1 = 3.
    handler = lua_gettop(L) - nargs - 1;
    lua_insert(L, handler);
  }
  int status = lua_pcall(L, nargs, nresults, handler);
  // lua_pcall leaves the handler below the results or the error object, so it is removed here
  // either way.
  if (handler != 0) lua_remove(L, handler);
  if (status != 0) {
    return std::unexpected(take_error(L, status));
  }
  return {};
}

std::expected<void, LuaError> run_string(lua_State* L, std::string_view code, std::string_view chunkname,
                                         int nresults) {
  std::string name(chunkname);
  int status = luaL_loadbuffer(L, code.data(), code.size(), name.c_str());
  if (status != 0) return std::unexpected(take_error(L, status));
  return pcall(L, 0, nresults, false);
}

std::expected<std::unique_ptr<State>, LuaError> State::create(bool with_libs) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return std::unexpected(LuaError{LuaError::Kind::Memory, "cannot create a Lua state"});
  // Owned from here, so an early return below closes the state.
  std::unique_ptr<State> state(new State(L));
  if (with_libs) {
    if (int status = lua_cpcall(L, open_libs, nullptr); status != 0)
      return std::unexpected(take_error(L, status));
  }
  if (int status = lua_cpcall(L, install_helpers, nullptr); status != 0) {
    return std::unexpected(take_error(L, status));
  }
  return state;
}

State::~State() {
  std::lock_guard guard(mutex_);
  lua_close(L_);
}

}  // namespace va::lua
