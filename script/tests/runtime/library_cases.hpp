// Library calls run by a job and by the library's own functions in a plain
// state, compared line by line: the cases' script, its lines, and the text a
// job gave.
#pragma once

#include <string>
#include <vector>

#include "core/src/lua/state.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script::testing {

inline std::string text_of(const JobRun& run) {
  if (const Value* v = run.value()) {
    if (auto s = v->as_str()) return std::string(*s);
  }
  return "<no text: " + run.value_json() + ">";
}

// A script that runs each body as a function under pcall and gives one line
// per case: the results, tab-separated, with tables, functions and threads
// by their type (their addresses differ between states). `listed(t)` shows
// a table's pairs in key order. With `one_line`, a line feed in a result
// shows as a backslash and an "n", so that a result of many lines stays on
// its case's line.
inline std::string cases_script(const std::vector<std::string>& bodies, bool one_line = false) {
  std::string script = std::string("local ONE_LINE = ") + (one_line ? "true" : "false") + R"lua(
    local function listed(t)
      local keys = {}
      for k in pairs(t) do keys[#keys + 1] = k end
      table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
      for i, k in ipairs(keys) do keys[i] = tostring(k) .. '=' .. tostring(t[k]) end
      return table.concat(keys, ' ')
    end
    local function line(...)
      local parts = {}
      for i = 1, select('#', ...) do
        local v = select(i, ...)
        local kind = type(v)
        parts[i] = (kind == 'table' or kind == 'function' or kind == 'thread' or kind == 'userdata') and kind
                   or tostring(v)
        if ONE_LINE then parts[i] = parts[i]:gsub('\n', '\\n') end
      end
      return table.concat(parts, '\t')
    end
    local cases = {}
  )lua";
  for (const auto& body : bodies) script += "cases[#cases + 1] = function()\n" + body + "\nend\n";
  script += R"lua(
    local out = {}
    for i = 1, #cases do out[i] = line(pcall(cases[i])) end
    return table.concat(out, '\n')
  )lua";
  return script;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The text `script` gives when the library's own functions run it, in a
// plain state (every standard library opened).
inline std::string library_text(const std::string& script) {
  auto state = lua::State::create(true);
  EXPECT_TRUE(state.has_value());
  if (!state) return {};
  lua_State* L = (*state)->get();
  if (luaL_loadbuffer(L, script.data(), script.size(), "script") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
    return {};
  }
  const char* text = lua_tostring(L, -1);
  return text != nullptr ? text : "<no text>";
}

inline std::vector<std::string> library_lines(const std::string& script) {
  return lines_of(library_text(script));
}

}  // namespace va::script::testing
