/*
 * Implements the two process-wide maps and the shared bodies of the `store` and `registry` calls.
 * A map lives in a function-local static `shared_ptr`, and each state holds a copy of that pointer
 * in a userdata stored as a named value by `set_map_handle`. `map_of` reads that handle back on
 * every call, and `map_get` and `map_put` then use the map. Each map operation takes the map's
 * lock only around the hash-table access, so Lua conversions and charging happen with no lock
 * held.
 */
#include "script/src/core_modules/kv_map.hpp"

#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"

namespace va::script {

namespace {

struct MapHandle {
  std::shared_ptr<KeyValueMap> map;
};

}  // namespace

void KeyValueMap::put(std::string key, Value value, KeptCharge charge) {
  // The entry and its stored time are built before the lock is taken. `insert_or_assign` drops any
  // older entry under the key, and that entry's charge with it.
  Kept kept{StoredEntry{std::move(value), DateTime::now()}, std::move(charge)};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(kept));
}

void KeyValueMap::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

std::optional<StoredEntry> KeyValueMap::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;  // values are immutable: the copy shares nothing changeable
}

std::shared_ptr<KeyValueMap> store_map() {
  // Made on first call, with thread-safe static initialisation; every later call returns the same
  // map.
  static const auto map = std::make_shared<KeyValueMap>();
  return map;
}

std::shared_ptr<KeyValueMap> registry_map() {
  static const auto map = std::make_shared<KeyValueMap>();
  return map;
}

void set_map_handle(lua_State* L, const char* key, const char* type_name, std::shared_ptr<KeyValueMap> map) {
  lua::push_userdata<MapHandle>(L, type_name, MapHandle{std::move(map)});
  set_named_value(L, key);
}

KeyValueMap& map_of(Args& a, const char* key, const char* type_name) {
  lua_State* L = a.state();
  push_named_value(L, key);
  // A missing named value, a userdata of another type, or a handle with an empty pointer all fail
  // the call. The value's type name goes into the message.
  auto* handle = lua::test_userdata<MapHandle>(L, -1, type_name);
  if (handle == nullptr || !handle->map) {
    const std::string got = lua_type_name(L, -1);
    lua_pop(L, 1);
    a.fail("error converting Lua " + got + " to userdata (expected the named value '" + key + "')");
  }
  lua_pop(L, 1);
  return *handle->map;
}

int map_get(Args& a, KeyValueMap& map, std::string_view key) {
  lua_State* L = a.state();
  auto entry = map.get(key);  // the lock is released before any conversion
  if (!entry) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  lua::push_value(L, entry->value);
  lua_pushnumber(L, static_cast<lua_Number>(entry->stored_at.unix_seconds()));
  return 2;
}

int map_put(Args& a, KeyValueMap& map, std::string_view prefix, std::string_view key, int pos) {
  lua_State* L = a.state();
  KeptCharge charge;
  // The entry and the prefixed key are charged before the value is read or the key is copied. Past
  // the budget this raises before anything is kept.
  charge.add_or_raise(L, kKeptEntryBytes + prefix.size() + key.size());
  lua::CountedValue value = a.counted_value(pos);
  // The value's counted memory moves into the kept charge, so it stays counted for as long as the
  // map keeps the entry.
  charge.take_over(L, value);
  std::string kept_key;
  kept_key.reserve(prefix.size() + key.size());
  kept_key.append(prefix).append(key);
  map.put(std::move(kept_key), std::move(value.value), std::move(charge));
  return 0;
}

}  // namespace va::script
