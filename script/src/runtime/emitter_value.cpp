#include "script/src/runtime/emitter_value.hpp"

#include "core/src/lua/state.hpp"
#include "script/src/api/api.hpp"

namespace va::script {

namespace {
constexpr const char* kEmitterType = "va.MessageEmitter";
}

void store_emitter(lua_State* L, MessageEmitter emitter) {
  lua::push_userdata<MessageEmitter>(L, kEmitterType, std::move(emitter));
  set_named_value(L, "emitter");
}

std::optional<MessageEmitter> emitter_of(lua_State* L) {
  push_named_value(L, "emitter");
  auto* emitter = lua::test_userdata<MessageEmitter>(L, -1, kEmitterType);
  std::optional<MessageEmitter> copy;
  if (emitter != nullptr) copy.emplace(*emitter);
  lua_pop(L, 1);
  return copy;
}

}  // namespace va::script
