#include "script/src/runtime/emitter_value.hpp"

#include "core/src/lua/state.hpp"
#include "script/src/api/api.hpp"

namespace va::script {

namespace {

constexpr const char* kEmitterType = "va.MessageEmitter";

// The job's count, riding with its event to wherever the event goes.
struct KeptEventCharge final : EventCharge::Holder {
  explicit KeptEventCharge(KeptCharge c) : charge(std::move(c)) {}
  std::size_t bytes() const override { return charge.bytes(); }
  KeptCharge charge;
};

}  // namespace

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

EventCharge event_charge(KeptCharge charge) {
  if (charge.bytes() == 0) return EventCharge();
  return EventCharge(std::make_unique<KeptEventCharge>(std::move(charge)));
}

void emit_counted(lua_State* L, const MessageEmitter& emitter, Event event, KeptCharge charge) {
  // Held until the event is on the scheduler's channel, where the stop's
  // last flush finds it. Once the stop has begun nothing more can be sent or
  // cached: the job ends here, as at its deadline, which no pcall catches,
  // so the script never sees accepted what would be lost; the stop, not the
  // script, cut it short, so it reports no time-out.
  RoomEntry entry(queued_events());
  if (!entry) stop_for_agent_stop(L);
  charge.add_or_raise(L, kQueuedEventBytes);
  const std::size_t bytes = charge.bytes();
  event.set_charge(event_charge(std::move(charge)));
  if (!queued_events().admit(event, bytes)) {
    event = Event(SkipEvent{});  // gives the job's count back before the error
    raise_memory_error(L);
  }
  emitter.emit(std::move(event));
}

}  // namespace va::script
