// The script API as installed into every job's fresh Lua state.
//
// The API is described once per process: a list of tables (the globals, the
// module tables in their fixed order, and the standard `string` and `table`
// libraries that get additions), each with its host functions, plus setup
// steps that put named values into a new state. Each module of the API brings
// one function that adds its entries to the description:
//
//   void add_time_module(ApiBuilder& api) {
//     api.module("time").direct("parse", &time_parse);
//   }
//
// and `describe_api` (modules.cpp) calls them in order. A new state then
// gets the global functions and module tables of the description on first
// use (`add_api_globals`) and the rest at once (`register_lua_api`).
// The module tables build on this header alone, so they never depend on the
// runner that calls them.
#pragma once

#include <lua.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/src/api/host.hpp"
#include "script/src/api/lazy_globals.hpp"

namespace va::script {

// Puts the named values a module needs into a new state (protected context).
using StateSetup = void (*)(lua_State* L);

struct ApiTable {
  enum class Kind { Globals, Module, Standard };
  Kind kind = Kind::Module;
  std::string name;                    // empty for the globals
  std::deque<HostFunction> functions;  // stable addresses: states point at them
};

class ApiBuilder;

// One table under construction.
class TableBuilder {
 public:
  TableBuilder& direct(std::string_view key, DirectBody body);
  TableBuilder& suspending(std::string_view key, SuspendingBody body);
  // A suspending function that may finish within the call (see Step).
  TableBuilder& stepping(std::string_view key, SteppingBody body);

 private:
  friend class ApiBuilder;
  explicit TableBuilder(ApiTable& table) : table_(table) {}
  ApiTable& table_;
};

class ApiBuilder {
 public:
  ApiBuilder();
  // The global functions (`now`, `sleep`, ...).
  TableBuilder globals();
  // A module table; the seventeen module names exist from the start, in
  // their fixed order, so a module that is not built yet is an empty table.
  TableBuilder module(std::string_view name);
  // A standard library table of the state (`string`, `table`) that gets
  // additions.
  TableBuilder standard(std::string_view name);
  // A step run for every new state before any function is set.
  void setup(StateSetup step) { setups_.push_back(step); }

  const std::deque<ApiTable>& tables() const { return tables_; }
  const std::vector<StateSetup>& setups() const { return setups_; }

 private:
  ApiTable& find_or_add(ApiTable::Kind kind, std::string_view name);

  std::deque<ApiTable> tables_;
  std::vector<StateSetup> setups_;
};

// Adds the global functions and the module tables of `api` to `lazy`: a state
// builds each on its first use (lazy_globals.hpp). `api` must outlive every
// state (a static object).
void add_api_globals(LazyGlobals& lazy, const ApiBuilder& api);

// Installs into the state `L` (running protected on it) the parts of the API
// every state gets at once: the named values, `EXEC_IDENT` and the named value
// "ident" when `ident` is given, and the additions to the standard tables
// (opened by then). The globals and module tables come through
// `add_api_globals`. Raises on failure.
void register_lua_api(lua_State* L, const ApiBuilder& api, const std::optional<std::string>& ident);

// Pushes a direct host function that is not part of a table (a method of a
// userdata type). `fn` must outlive every state (a static object).
void push_host_function(lua_State* L, const HostFunction& fn);

// The named values of a state: registry entries scripts cannot reach.
void set_named_value(lua_State* L, const char* key);  // pops the value
void push_named_value(lua_State* L, const char* key);

}  // namespace va::script
