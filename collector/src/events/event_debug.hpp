// The debug text of events for log records, e.g.
// Error(ErrorEvent { origin_id: Item(1), identifier: None, ... }): records
// print as `Name { field: value, ... }`, optional fields as None or
// Some(...), texts quoted with escapes, maps in key order.
//
// The masked form (the default) is what every log record uses: secrets
// print as *** (core/src/mask), including the value a SetSourceArgs event
// writes under a secret key. The packet printer of the agent protocol prints
// the events it carries with this printer.
#pragma once

#include <string>

#include "collector/src/events/event.hpp"
#include "core/src/mask/mask.hpp"

namespace va {

std::string event_debug(const Event& event, DebugMode mode = DebugMode::Masked);
// Appends the event's debug text in the writer's mode.
void write_event_debug(DebugWriter& w, const Event& event);

}  // namespace va
