// The process-wide key/value maps behind the script API's `store` and
// `registry` tables: entries (a value and the time it was stored) under text
// keys, kept in memory until the process ends. Each map has its own lock,
// held for one insert, removal or lookup only, never while values are
// converted to or from Lua. What an entry holds (its key, its value and the
// entry itself) counts against the budget of all jobs for as long as it is
// kept (its KeptCharge).
#pragma once

#include <lua.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/value/datetime.hpp"
#include "core/src/value/value.hpp"
#include "script/src/api/api.hpp"

namespace va::script {

struct StoredEntry {
  Value value;
  DateTime stored_at;
};

class KeyValueMap {
 public:
  // Stores the entry with the current time, replacing any under that key
  // (whose charge goes with it).
  void put(std::string key, Value value, KeptCharge charge);
  void remove(std::string_view key);
  std::optional<StoredEntry> get(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Kept {
    StoredEntry entry;
    KeptCharge charge;
  };
  // The node (link, key, entry, cached hash) and two bucket slots, within
  // what each entry is charged.
  static_assert(sizeof(void*) + sizeof(std::string) + sizeof(Kept) + sizeof(std::size_t) +
                    2 * sizeof(void*) <=
                kKeptEntryBytes);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> entries_;
};

// The two process-wide maps, each created empty on first use.
std::shared_ptr<KeyValueMap> store_map();
std::shared_ptr<KeyValueMap> registry_map();

// Puts a handle to `map` into the state as the named value `key`, as a
// userdata of type `type_name`. Protected context.
void set_map_handle(lua_State* L, const char* key, const char* type_name, std::shared_ptr<KeyValueMap> map);
// The map behind the named value `key`; fails the call when the state has none.
KeyValueMap& map_of(Args& a, const char* key, const char* type_name);

// The body of every get: value and stored time (nil, nil when absent).
int map_get(Args& a, KeyValueMap& map, std::string_view key);
// The body of every put: the value at `pos` kept under `prefix` + `key`.
// The key and the entry are counted before the key is copied and the value
// as it is converted: past the budget of all jobs the call fails with the
// memory error, having copied and kept nothing.
int map_put(Args& a, KeyValueMap& map, std::string_view prefix, std::string_view key, int pos);

}  // namespace va::script
