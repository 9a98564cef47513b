// Globals built on first use. Most jobs touch one or two of the many module
// tables and standard libraries a state offers, so a job's state starts with
// a loader on its globals table instead: the first read of a registered name
// builds the value in that state and stores it as an ordinary global. Every
// state builds its own values; nothing is shared between states but the
// (read-only) list of names.
//
// The loader stays out of sight: assigning a name before its first read
// replaces it for good, and next, pairs, rawget, rawset, getmetatable and
// setmetatable on the globals table first build every pending name and drop
// the loader, so they see the globals as if all were built at the start.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

namespace va::script {

class LazyGlobals {
 public:
  // Pushes the value of a name; runs in the state being served, protected.
  using Build = void (*)(lua_State* L, const void* data);
  struct Entry {
    Build build = nullptr;
    const void* data = nullptr;
    // Also offered to `require` (package.preload), as a standard library is.
    bool preload = false;
  };

  void add(std::string name, Build build, const void* data, bool preload = false);
  const Entry* find(std::string_view name) const;
  const auto& entries() const { return entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Puts the loader for `lazy` (which must outlive every state, a static
// object) over L's globals and wraps the functions that look past it.
// Protected context; after the base and package libraries are open.
void install_lazy_globals(lua_State* L, const LazyGlobals& lazy);

}  // namespace va::script
