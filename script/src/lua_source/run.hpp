// The Lua kind's run: it reads the item's Lua settings, assembles the
// scripts (prelude, setup, inline script, configuration script) and the
// Lua globals, and hands one job to the script runner without waiting. The
// outcome reaches the server later through the run's emitter.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "collector/src/source/source.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"
#include "script/src/lua_source/args.hpp"
#include "script/src/runtime/runner.hpp"

namespace va::script {

inline constexpr std::chrono::seconds kDefaultLuaTimeout{120};

// The Lua settings of one run, read from the item's variables; a value of
// another type counts as missing, and so does a negative time-out.
struct LuaSettings {
  std::optional<StringWithVars> setup;                // "lua.setup", a template
  std::chrono::seconds timeout = kDefaultLuaTimeout;  // "lua.timeout"
  std::optional<Text> prelude;                        // "lua.prelude", used as stored
  std::optional<Text> copy_to;                        // "lua.config.copy_to"
  bool enable_trace = false;                          // "system.enable_trace"
  // "lua.memory_total", bytes: what the states of all running jobs together
  // may hold when this item's job grows.
  std::size_t memory_total = kDefaultMemoryTotal;

  static LuaSettings read(const VarScope& scope);
  LuaSettings render(const VarScope& scope) const;
};

// The job of one run, or LuaScriptNotFound when `script_from_config` names
// no variable.
std::expected<ScriptJob, SourceError> make_lua_job(const LuaSourceArgs& args, const VarScope& scope,
                                                   MessageEmitter emitter);

// The run of a Lua item (arguments already rendered): builds the job and
// submits it to the script runner.
std::expected<void, SourceError> run_lua(LuaSourceArgs args, const VarScope& scope, MessageEmitter emitter);

}  // namespace va::script
