// The Telnet kind's run: one command typed on a telnet connection to the
// device, the lines it prints in answer are the value.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/telnet/args.hpp"
#include "collector/src/source/source.hpp"
#include "core/src/value/value.hpp"

namespace va {

struct TelnetSettings {
  Text address;          // "net.address": the host when the item names none
  uint64_t timeout = 5;  // "telnet.timeout", whole seconds
};

TelnetSettings read_telnet_settings(const VarScope& scope);

std::expected<void, SourceError> run_telnet(TelnetArgs args, const VarScope& scope, MessageEmitter emitter);

}  // namespace va
