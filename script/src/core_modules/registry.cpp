// The `registry` table: the process-wide REGISTRY map, shared by every
// script under the keys as given.
#include <string_view>

#include "script/src/core_modules/core_modules.hpp"
#include "script/src/core_modules/kv_map.hpp"

namespace va::script {

namespace {

constexpr const char* kNamedValue = "registry";
constexpr const char* kType = "va.Registry";

KeyValueMap& registry(Args& a) {
  return map_of(a, kNamedValue, kType);
}

int put(Args& a) {
  const std::string_view key = a.text_view(1);
  return map_put(a, registry(a), {}, key, 2);
}

int get(Args& a) {
  const std::string_view key = a.text_view(1);
  return map_get(a, registry(a), key);
}

int remove(Args& a) {
  const std::string_view key = a.text_view(1);
  registry(a).remove(key);
  return 0;
}

void setup(lua_State* L) {
  set_map_handle(L, kNamedValue, kType, registry_map());
}

}  // namespace

void add_registry_module(ApiBuilder& api) {
  api.setup(&setup);
  api.module("registry").direct("put", &put).direct("get", &get).direct("delete", &remove);
}

}  // namespace va::script
