// The named value "emitter": the job's message emitter kept in its Lua
// state, so that host functions can send events for the running item.
#pragma once

#include <lua.hpp>

#include <optional>

#include "collector/src/events/emitter.hpp"
#include "collector/src/events/queued_events.hpp"
#include "script/src/api/host.hpp"

namespace va::script {

// Moves `emitter` into the state as the named value "emitter"; it is
// released when the state closes. Protected context.
void store_emitter(lua_State* L, MessageEmitter emitter);
// A fresh copy of the named value, or nullopt when the state has none.
std::optional<MessageEmitter> emitter_of(lua_State* L);

// What an event waiting to be sent takes beside its contents: the record
// itself, its message on the scheduler's channel and on the session's, and
// the packet it is sent in.
inline constexpr std::size_t kQueuedEventBytes = kQueuedEventOverhead;

// Makes `charge` the charge of an event: given back when the event goes.
EventCharge event_charge(KeptCharge charge);

// Emits `event` for the job that owns `L`. What the job made it of waits in
// the agent's queues until the session writes it to the server's link or to
// the event cache, so it stays counted against the budget of all jobs until
// then: `charge` (what the caller has counted for its contents) and
// kQueuedEventBytes go with the event and are given back when it goes. The
// same bytes are let into the agent's room for waiting events
// (queued_events()) at the call, so that the scheduler never drops an event
// the script saw accepted. With no room in either the call fails with the
// memory error and nothing is sent. Once the room is closed (the stop has
// begun) the job is stopped as at its deadline, nothing is sent and the job
// reports nothing (see JobContext::ended_by_stop). Raises.
void emit_counted(lua_State* L, const MessageEmitter& emitter, Event event, KeptCharge charge);

}  // namespace va::script
