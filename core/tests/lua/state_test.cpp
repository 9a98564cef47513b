// The binding layer: protected calls, errors, RAII across Lua errors, table
// iteration, userdata and the state's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/src/lua/state.hpp"

namespace va::lua {
namespace {

// Builds a fresh Lua state for one test; a failed create is reported through the test's
// expectations.
std::unique_ptr<State> new_state() {
  auto s = State::create();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(LuaState, RunsChunksAndReportsTheirErrors) {
  auto state = new_state();
  lua_State* L = state->get();
  // A chunk name starting with "=" is shown as given, so errors from it read "test:" rather than
  // [string "test"]; asking for 1 result leaves the product on the stack, read at -1 and then
  // popped.
  ASSERT_TRUE(run_string(L, "return 6 * 7", "=test", 1));
  EXPECT_EQ(lua_tonumber(L, -1), 42);
  lua_pop(L, 1);

  struct Case {
    const char* code;
    LuaError::Kind kind;
    const char* message;
  };
  // The name "chunk" has no "=" prefix, so positions show as [string "chunk"]:1:; error with level
  // 0 adds no position, a number error object is shown as its text, and a table one is reported by
  // its type.
  const Case cases[] = {
      {"return 1 +", LuaError::Kind::Syntax, "[string \"chunk\"]:1: unexpected symbol near '<eof>'"},
      {"error('boom')", LuaError::Kind::Runtime, "[string \"chunk\"]:1: boom"},
      {"error('plain', 0)", LuaError::Kind::Runtime, "plain"},
      {"error(42, 0)", LuaError::Kind::Runtime, "42"},
      {"error({})", LuaError::Kind::Runtime, "(error object is a table value)"},
      {"local t = nil; return t.x", LuaError::Kind::Runtime,
       "[string \"chunk\"]:1: attempt to index local 't' (a nil value)"},
  };
  for (const auto& c : cases) {
    int top = lua_gettop(L);
    auto r = run_string(L, c.code, "chunk", 0);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind, c.kind) << c.code;
    EXPECT_EQ(r.error().display(), c.message);
    // A failed run must leave the stack where it was before the call, so the error object is
    // removed as well.
    EXPECT_EQ(lua_gettop(L), top) << "the error object is taken off the stack";
  }
}

TEST(LuaState, TracebackIsAddedOnRequest) {
  auto state = new_state();
  lua_State* L = state->get();
  // Defining fail through the chunk "=defs" makes the later error location read "defs:1:", which
  // the search below relies on.
  ASSERT_TRUE(run_string(L, "function fail() error('deep') end", "=defs"));
  lua_getglobal(L, "fail");
  // The last argument asks for a traceback appended after the message; the failed call consumes
  // the function too, so the stack ends empty.
  auto r = pcall(L, 0, 0, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("defs:1: deep"), std::string::npos);
  EXPECT_NE(r.error().message.find("stack traceback:"), std::string::npos);
  EXPECT_EQ(lua_gettop(L), 0);
}

// Counts destructions through a reference, to see whether a C++ frame's locals were destroyed when
// a Lua error left that frame.
struct Tracker {
  explicit Tracker(int& count) : count(count) {}
  ~Tracker() { ++count; }
  int& count;
};

TEST(LuaState, LuaErrorsUnwindCppFramesAndComeBackAsValues) {
  auto state = new_state();
  lua_State* L = state->get();
  int destroyed = 0;
  lua_pushinteger(L, 5);
  lua_pushstring(L, "arg");
  // protect runs the lambda as a protected call with the two pushed values as its arguments, 5 at
  // index 1 and "arg" at index 2, and wants no results.
  auto r = protect(L, 2, 0, [&](lua_State* S) -> int {
    Tracker t(destroyed);
    EXPECT_EQ(lua_gettop(S), 2);
    EXPECT_EQ(lua_tointeger(S, 1), 5);
    // luaL_error raises and does not return; the message is formatted from the second argument.
    return luaL_error(S, "failed with %s", lua_tostring(S, 2));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed with arg");
  EXPECT_EQ(destroyed, 1) << "the destructor ran while the Lua error unwound";
  EXPECT_EQ(lua_gettop(L), 0);

  // A C++ exception thrown by the body becomes the call's error, too.
  r = protect(L, 0, 0, [&](lua_State*) -> int {
    Tracker t(destroyed);
    throw std::runtime_error("cpp failure");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cpp failure");
  EXPECT_EQ(destroyed, 2);

  // Results come back in the requested number.
  r = protect(L, 0, 2, [](lua_State* S) {
    lua_pushinteger(S, 1);
    lua_pushinteger(S, 2);
    lua_pushinteger(S, 3);
    // Three values are returned but two were requested, so the call keeps the first two: 1 and 2
    // end up at indexes 1 and 2.
    return 3;
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(lua_tointeger(L, 1), 1);
  EXPECT_EQ(lua_tointeger(L, 2), 2);
}

TEST(LuaState, StackGuardRestoresTheTop) {
  auto state = new_state();
  lua_State* L = state->get();
  lua_pushinteger(L, 1);
  {
    // The guard records the top at construction, 1 here, and resets to it on scope exit, dropping
    // the two pushed values.
    StackGuard guard(L);
    lua_pushinteger(L, 2);
    lua_pushinteger(L, 3);
  }
  EXPECT_EQ(lua_gettop(L), 1);
  {
    StackGuard guard(L);
    lua_pushinteger(L, 2);
    // After release the guard leaves the top alone on exit, so the pushed 2 stays and the top
    // becomes 2.
    guard.release();
  }
  EXPECT_EQ(lua_gettop(L), 2);
}

TEST(LuaState, TableIterationVisitsEveryPairAndCanStop) {
  auto state = new_state();
  lua_State* L = state->get();
  // The table mixes array entries with a string key and a float key, so the walk has to cover both
  // kinds of key.
  ASSERT_TRUE(run_string(L, "return {10, 20, a = 'x', [2.5] = true}", "=t", 1));
  std::map<std::string, std::string> seen;
  // With 1 argument the table becomes index 1 of the body's frame, so -1 and 1 name the same table
  // while nothing else is pushed.
  auto r = protect(L, 1, 0, [&](lua_State* S) {
    for_each_pair(S, -1, [&](int k, int v) {
      lua_pushvalue(S, k);  // a copy: converting the key itself would break lua_next
      lua_pushvalue(S, v);
      std::string key = lua_tostring(S, -2);
      // Booleans are tested first because lua_tostring gives no text for them; number keys come
      // out as "1", "2" and "2.5".
      std::string value = lua_isboolean(S, -1) ? "bool" : lua_tostring(S, -1);
      lua_pop(S, 2);
      seen[key] = value;
      return true;
    });
    int visits = 0;
    // The callback's result decides whether the walk goes on: it is true only after the first
    // visit, so the walk stops after the second pair and leaves just the table on the stack.
    for_each_pair(S, 1, [&](int, int) { return ++visits < 2; });
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(lua_gettop(S), 1);
    return 0;
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(seen,
            (std::map<std::string, std::string>{{"1", "10"}, {"2", "20"}, {"a", "x"}, {"2.5", "bool"}}));
}

// live counts instances across the whole test, so the collector's destruction of userdata can be
// observed from outside Lua.
struct Counted {
  static inline std::atomic<int> live{0};
  explicit Counted(int v) : value(v) { ++live; }
  ~Counted() { --live; }
  int value;
};
struct Other {
  int x = 0;
};

TEST(LuaState, UserdataIsTypedAndDestroyedByTheCollector) {
  {
    auto state = new_state();
    lua_State* L = state->get();
    auto r = protect(L, 0, 0, [](lua_State* S) {
      // Builds Counted(7) inside a userdata tagged "test.Counted" and returns a pointer to it;
      // storing it in the global keep keeps it reachable after the call.
      Counted* c = push_userdata<Counted>(S, "test.Counted", 7);
      EXPECT_EQ(c->value, 7);
      lua_setglobal(S, "keep");
      push_userdata<Counted>(S, "test.Counted", 8);
      push_userdata<Other>(S, "test.Other");
      // test_userdata gives the object only when the value is a userdata with the named tag; an
      // Other, a light userdata and a number all give null.
      EXPECT_EQ(test_userdata<Counted>(S, -2, "test.Counted")->value, 8);
      EXPECT_EQ(test_userdata<Counted>(S, -1, "test.Counted"), nullptr);
      lua_pushlightuserdata(S, &S);
      EXPECT_EQ(test_userdata<Counted>(S, -1, "test.Counted"), nullptr);
      lua_pushinteger(S, 1);
      EXPECT_EQ(test_userdata<Counted>(S, -1, "test.Counted"), nullptr);
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
    // Both Counted objects still exist after the call; the second, left only on the call's
    // discarded stack, is freed by the full collection below.
    EXPECT_EQ(Counted::live.load(), 2);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(Counted::live.load(), 1) << "the unreferenced one is collected";
  }
  EXPECT_EQ(Counted::live.load(), 0) << "closing the state runs the rest";
}

TEST(LuaState, LockIsReentrantAndExclusive) {
  auto state = new_state();
  // Tries the lock from a fresh thread and joins it, so the answer reflects whether the lock is
  // held at that moment.
  auto other_thread_gets_it = [&] {
    bool got = false;
    std::thread t([&] { got = state->try_lock().owns_lock(); });
    t.join();
    return got;
  };
  {
    auto outer = state->lock();
    auto inner = state->lock();  // the owning thread re-enters
    EXPECT_TRUE(inner.owns_lock());
    EXPECT_FALSE(other_thread_gets_it());
  }
  // Once both guards have left scope the lock is free again for another thread.
  EXPECT_TRUE(other_thread_gets_it());
}

}  // namespace
}  // namespace va::lua
