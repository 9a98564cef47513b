// A thin RAII layer over the Lua 5.1 C API: the state with its re-entrant
// lock, a stack guard, protected calls of Lua and of C++ code, table
// iteration and typed userdata.
//
// The library is built as C++ (lua5.1-c++), so a Lua error is a C++ exception
// that unwinds C++ frames and runs their destructors. Outside a protected call
// a Lua error ends the process, so every API call that can raise (anything
// that allocates, calls a metamethod or runs Lua code) must run inside
// `protect` or inside a C function called by Lua. Functions below that take a
// raw `lua_State*` and are marked "raises" expect to run that way.
//
// Every helper takes the `lua_State*` it works on, so the same code serves
// the main state and coroutine threads created from it.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/src/util/display.hpp"

namespace va::lua {

struct LuaError {
  enum class Kind : uint8_t {
    Runtime,     // an error raised by Lua code or a library function
    Syntax,      // a chunk that does not compile
    Memory,      // the allocator failed
    Handler,     // the message handler itself failed
    Conversion,  // a value that cannot cross between Lua and the agent
  };
  Kind kind = Kind::Runtime;
  std::string message;

  std::string display() const { return message; }
  bool operator==(const LuaError&) const = default;
};

// The error of a failed lua_pcall/lua_load status, taking (and popping) the
// error object on top of the stack.
LuaError take_error(lua_State* L, int status);

// Raises `message` as a Lua error in the running function. Protected
// context only; never returns.
[[noreturn]] inline void raise(lua_State* L, std::string_view message) {
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  __builtin_unreachable();
}

// Restores the stack top when it goes out of scope, whatever happened in between.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  ~StackGuard() {
    if (L_) lua_settop(L_, top_);
  }
  int top() const { return top_; }
  // Keeps everything pushed since construction.
  void release() { L_ = nullptr; }

 private:
  lua_State* L_;
  int top_;
};

namespace detail {

struct ProtectedBody {
  virtual ~ProtectedBody() = default;
  virtual int run(lua_State* L) = 0;
};

template <typename F>
struct ProtectedBodyOf final : ProtectedBody {
  explicit ProtectedBodyOf(F& f) : fn(f) {}
  int run(lua_State* L) override { return fn(L); }
  F& fn;
};

// Pushes the body trampoline and the body; runs them with lua_pcall.
std::expected<void, LuaError> run_protected(lua_State* L, ProtectedBody& body, int nargs, int nresults);

}  // namespace detail

// Runs `fn(L)` in protected mode. The `nargs` values on top of the stack are
// its arguments (at indices 1..nargs inside `fn`); `fn` returns how many
// values it leaves as results, and exactly `nresults` of them (LUA_MULTRET:
// all) are left on the caller's stack on success. A Lua error raised inside,
// or a std::exception thrown by `fn`, comes back as the error, with the
// arguments popped.
template <typename F>
std::expected<void, LuaError> protect(lua_State* L, int nargs, int nresults, F&& fn) {
  detail::ProtectedBodyOf<std::remove_reference_t<F>> body(fn);
  return detail::run_protected(L, body, nargs, nresults);
}

// Calls the function below the `nargs` arguments on top of the stack, with a
// message handler that adds a traceback for runtime errors when `traceback`.
std::expected<void, LuaError> pcall(lua_State* L, int nargs, int nresults, bool traceback = false);

// Compiles `code` as a chunk named `chunkname` and runs it; leaves `nresults`
// results.
std::expected<void, LuaError> run_string(lua_State* L, std::string_view code, std::string_view chunkname,
                                         int nresults = 0);

// Calls fn(key_index, value_index) for every pair of the table at `index`, in
// the table's traversal order. `fn` returns false to stop. It must leave the
// stack as it found it and must not convert the key in place (lua_tostring
// on a number key breaks the traversal); push a copy instead. Raises.
template <typename F>
void for_each_pair(lua_State* L, int index, F&& fn) {
  int table = index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
  luaL_checkstack(L, 3, "table traversal");
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    int top = lua_gettop(L);
    bool go_on = fn(top - 1, top);
    lua_settop(L, top - 1);  // pop the value, keep the key for lua_next
    if (!go_on) {
      lua_pop(L, 1);
      return;
    }
  }
}

// Typed full userdata. Each C++ type has one metatable, registered under
// `tname`, whose __gc runs the destructor.
template <typename T, typename... Args>
T* push_userdata(lua_State* L, const char* tname, Args&&... args) {
  // The metatable first: once the object exists, nothing may fail before
  // its __gc is attached, or its destructor would never run.
  if (luaL_newmetatable(L, tname)) {
    lua_pushcfunction(L, [](lua_State* S) -> int {
      static_cast<T*>(lua_touserdata(S, 1))->~T();
      return 0;
    });
    lua_setfield(L, -2, "__gc");
    // Scripts must not reach the metatable (a script-set __gc would run
    // with hooks off): getmetatable gives false.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  void* mem = lua_newuserdata(L, sizeof(T));
  T* obj = new (mem) T(std::forward<Args>(args)...);
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
  return obj;
}

// The object when the value at `index` is a userdata of `tname`, else null.
// Raises only on memory failure.
template <typename T>
T* test_userdata(lua_State* L, int index, const char* tname) {
  void* p = lua_touserdata(L, index);
  if (p == nullptr || lua_islightuserdata(L, index) || !lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, tname);
  bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same ? static_cast<T*>(p) : nullptr;
}

// A registry reference that keeps a Lua value (a coroutine, a callback)
// alive while C++ holds it, and drops it on destruction. Take it on the main
// state (or a thread that outlives it) and drop it before the state closes.
class Ref {
 public:
  Ref() = default;
  // Pops the value on top of the stack and anchors it. Raises.
  static Ref take(lua_State* L) { return Ref(L, luaL_ref(L, LUA_REGISTRYINDEX)); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept
      : L_(std::exchange(other.L_, nullptr)), ref_(std::exchange(other.ref_, LUA_NOREF)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      L_ = std::exchange(other.L_, nullptr);
      ref_ = std::exchange(other.ref_, LUA_NOREF);
    }
    return *this;
  }
  ~Ref() { reset(); }

  bool valid() const { return L_ != nullptr && ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
  // Pushes the value (nil when empty). Never allocates.
  void push(lua_State* L) const {
    if (L_ == nullptr) {
      lua_pushnil(L);
    } else {
      lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    }
  }
  // Releasing a slot reuses registry entries that exist, so it cannot fail.
  void reset() {
    if (L_ != nullptr) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
    L_ = nullptr;
    ref_ = LUA_NOREF;
  }

 private:
  Ref(lua_State* L, int ref) : L_(L), ref_(ref) {}

  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

// One Lua state. The script runner owns it on its own thread; anything that
// touches the state from elsewhere holds its lock, which the owning thread
// may take again (it is re-entrant).
class State {
 public:
  // A new state; with `open_libs`, the standard libraries are loaded.
  static std::expected<std::unique_ptr<State>, LuaError> create(bool open_libs = true);

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  lua_State* get() const { return L_; }
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
  std::unique_lock<std::recursive_mutex> try_lock() { return std::unique_lock(mutex_, std::try_to_lock); }

 private:
  explicit State(lua_State* L) : L_(L) {}

  lua_State* L_;
  std::recursive_mutex mutex_;
};

}  // namespace va::lua
