// libFuzzer target for the scripts' pattern functions, against the Lua 5.1
// library's own: find, match, gmatch and gsub run on the same subject,
// pattern and extra arguments with both, in one plain lua_State, and must
// give the same values, or both fail with the same message. Only inputs on
// which our matcher reaches its step budget or its depth limit are skipped
// (the library has neither, so it would differ there by design).
//
// Input: byte 0 picks the function and its options, byte 1 the start
// position (find, match) or the most replacements (gsub), bytes 2 and 3 the
// lengths of the pattern and the replacement text that follow; the rest is
// the subject.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "script/src/runtime/pattern.hpp"

namespace {

// Small enough that a backtracking pattern is cut off quickly; the library
// then never runs it.
constexpr uint64_t kSteps = 50000;
bool exceeded = false;

va::script::MatchLimits fuzz_limits(lua_State*) {
  return {kSteps, nullptr, [](lua_State*) { exceeded = true; }};
}

// A fresh replacement function per call (it counts its calls, so both sides
// must call it equally often): it joins its captures, keeps the match on
// every third call and gives false on every fifth.
constexpr const char* kMakeReplacer = R"lua(
return function()
  local n = 0
  return function(...)
    n = n + 1
    if n % 3 == 0 then return nil end
    if n % 5 == 0 then return false end
    local t = {}
    for i = 1, select('#', ...) do t[i] = type((select(i, ...))) .. ':' .. tostring((select(i, ...))) end
    return table.concat(t, '|')
  end
end
)lua";

// Keys a first capture can take in short inputs, with every kind of
// replacement value: a text, a number, false (keep) and true (an error).
constexpr const char* kReplacementTable = R"lua(
return { a = 'A', b = 7, c = false, d = true, ab = '%1', [''] = 'E', [1] = 'one', [2] = 2.5 }
)lua";

struct Outcome {
  bool ok = true;
  std::vector<std::string> values;  // type and text of each result, in order
  std::string error;

  bool operator==(const Outcome&) const = default;
};

struct Lua {
  lua_State* L = nullptr;
  int ours = 0;
  int theirs = 0;
  int make_replacer = 0;
  int table = 0;

  Lua() {
    L = luaL_newstate();
    luaL_openlibs(L);
    // The library's functions, as loaded.
    lua_newtable(L);
    lua_getglobal(L, "string");
    for (const char* name : {"find", "match", "gmatch", "gsub"}) {
      lua_getfield(L, -1, name);
      lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
    theirs = luaL_ref(L, LUA_REGISTRYINDEX);
    // Ours, in a table of their own.
    lua_newtable(L);
    va::script::install_pattern_functions(L, fuzz_limits);
    ours = luaL_ref(L, LUA_REGISTRYINDEX);
    make_replacer = chunk(kMakeReplacer);
    table = chunk(kReplacementTable);
  }

  int chunk(const char* source) {
    if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 1, 0) != 0) std::abort();
    return luaL_ref(L, LUA_REGISTRYINDEX);
  }
};

Lua& lua() {
  static Lua state;
  return state;
}

std::string text_of(lua_State* L, int index) {
  std::string out = luaL_typename(L, index);
  out += ':';
  lua_pushvalue(L, index);
  if (lua_isstring(L, -1) || lua_isnumber(L, -1)) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.append(s, n);
  } else if (lua_isboolean(L, -1)) {
    out += lua_toboolean(L, -1) ? "true" : "false";
  }
  lua_pop(L, 1);
  return out;
}

// Calls the function on top of the stack with the `nargs` values below it.
Outcome call(lua_State* L, int nargs) {
  Outcome out;
  const int base = lua_gettop(L) - nargs - 1;
  lua_insert(L, base + 1);
  if (lua_pcall(L, nargs, LUA_MULTRET, 0) != 0) {
    out.ok = false;
    out.error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)";
  } else {
    for (int i = base + 1; i <= lua_gettop(L); ++i) out.values.push_back(text_of(L, i));
  }
  lua_settop(L, base);
  return out;
}

struct Input {
  uint8_t op = 0;
  int8_t number = 0;
  std::string_view pattern;
  std::string_view replacement;
  std::string_view subject;
};

void push_text(lua_State* L, std::string_view s) {
  lua_pushlstring(L, s.data(), s.size());
}

// One run of the chosen function from `functions` (a registry reference).
Outcome run(Lua& lua, int functions, const Input& in) {
  lua_State* L = lua.L;
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, functions);
  const int table = lua_gettop(L);
  const bool extra = (in.op & 0x20) != 0;
  switch (in.op & 3) {
    case 0:
    case 1: {
      const bool find = (in.op & 3) == 0;
      push_text(L, in.subject);
      push_text(L, in.pattern);
      int nargs = 2;
      if (extra || (find && (in.op & 4))) {
        lua_pushinteger(L, in.number);
        ++nargs;
      }
      if (find && (in.op & 4)) {
        lua_pushboolean(L, 1);  // a plain search
        ++nargs;
      }
      lua_getfield(L, table, find ? "find" : "match");
      return call(L, nargs);
    }
    case 2: {
      lua_getfield(L, table, "gmatch");
      push_text(L, in.subject);
      push_text(L, in.pattern);
      if (lua_pcall(L, 2, 1, 0) != 0) {
        Outcome failed;
        failed.ok = false;
        failed.error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)";
        return failed;
      }
      // Called until it ends: at most once per subject position and once more.
      const int iterator = lua_gettop(L);
      Outcome out;
      for (std::size_t i = 0; i <= in.subject.size() + 1; ++i) {
        lua_pushvalue(L, iterator);
        Outcome step = call(L, 0);
        if (!step.ok) return step;
        if (step.values.empty() || step.values[0] == "nil:") break;
        out.values.insert(out.values.end(), step.values.begin(), step.values.end());
        out.values.emplace_back("|");
      }
      return out;
    }
    default: {
      push_text(L, in.subject);
      push_text(L, in.pattern);
      switch ((in.op >> 3) & 3) {
        case 0: push_text(L, in.replacement); break;
        case 1:
          lua_rawgeti(L, LUA_REGISTRYINDEX, lua.make_replacer);
          lua_call(L, 0, 1);
          break;
        case 2: lua_rawgeti(L, LUA_REGISTRYINDEX, lua.table); break;
        default: lua_pushinteger(L, in.number); break;
      }
      int nargs = 3;
      if (extra) {
        lua_pushinteger(L, in.number);
        ++nargs;
      }
      lua_getfield(L, table, "gsub");
      return call(L, nargs);
    }
  }
}

std::string show(const Outcome& o) {
  if (!o.ok) return "error: " + o.error;
  std::string out;
  for (const auto& v : o.values) out += "[" + v + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Input in;
  in.op = data[0];
  in.number = static_cast<int8_t>(data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::size_t pattern_size = std::min<std::size_t>(data[2], rest.size());
  in.pattern = rest.substr(0, pattern_size);
  rest.remove_prefix(pattern_size);
  const std::size_t replacement_size = std::min<std::size_t>(data[3], rest.size());
  in.replacement = rest.substr(0, replacement_size);
  in.subject = rest.substr(replacement_size);

  Lua& state = lua();
  exceeded = false;
  const Outcome ours = run(state, state.ours, in);
  // Beyond our budget or depth the library would go on (or run off its
  // stack): nothing to compare.
  if (exceeded || (!ours.ok && ours.error == "pattern too complex")) return 0;
  const Outcome theirs = run(state, state.theirs, in);
  lua_settop(state.L, 0);
  if (ours != theirs) {
    std::fprintf(stderr,
                 "the pattern functions differ from the library's\nop %u number %d\npattern: %.*s\n"
                 "subject: %.*s\nours:   %s\ntheirs: %s\n",
                 in.op, in.number, static_cast<int>(in.pattern.size()), in.pattern.data(),
                 static_cast<int>(in.subject.size()), in.subject.data(), show(ours).c_str(),
                 show(theirs).c_str());
    std::abort();
  }
  return 0;
}
