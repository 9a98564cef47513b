// The `store` table: the process-wide STORE map, under keys prefixed with
// the running item's identity (store.put/get/delete, so each item keeps its
// own values from run to run) or under the keys as given (the *_global
// functions, shared by every script).
#include <string>
#include <string_view>

#include "script/src/core_modules/core_modules.hpp"
#include "script/src/core_modules/kv_map.hpp"

namespace va::script {

namespace {

constexpr const char* kNamedValue = "store";
constexpr const char* kType = "va.Store";

// The job's identity, which prefixes its own keys ("" without one).
std::string item_prefix(Args& a) {
  lua_State* L = a.state();
  push_named_value(L, "ident");
  std::string out;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    out.assign(s, len);
  }
  lua_pop(L, 1);
  return out;
}

std::string item_key(Args& a, std::string_view key) {
  return item_prefix(a).append(key);
}

KeyValueMap& store(Args& a) {
  return map_of(a, kNamedValue, kType);
}

int put_global(Args& a) {
  const std::string_view key = a.text_view(1);
  return map_put(a, store(a), {}, key, 2);
}

int get_global(Args& a) {
  const std::string_view key = a.text_view(1);
  return map_get(a, store(a), key);
}

int delete_global(Args& a) {
  const std::string_view key = a.text_view(1);
  store(a).remove(key);
  return 0;
}

int put(Args& a) {
  const std::string_view key = a.text_view(1);
  const std::string prefix = item_prefix(a);
  return map_put(a, store(a), prefix, key, 2);
}

int get(Args& a) {
  const std::string key = item_key(a, a.text_view(1));
  return map_get(a, store(a), key);
}

int remove(Args& a) {
  const std::string key = item_key(a, a.text_view(1));
  store(a).remove(key);
  return 0;
}

void setup(lua_State* L) {
  set_map_handle(L, kNamedValue, kType, store_map());
}

}  // namespace

void add_store_module(ApiBuilder& api) {
  api.setup(&setup);
  api.module("store")
      .direct("put_global", &put_global)
      .direct("get_global", &get_global)
      .direct("delete_global", &delete_global)
      .direct("put", &put)
      .direct("get", &get)
      .direct("delete", &remove);
}

}  // namespace va::script
