// The Ssh kind's run: one command on a device over SSH with password login,
// its standard output is the value; with "discover_ip_ranges" the item is an
// SSH discovery rule and every address whose device runs the command is
// reported with that output.
#pragma once

#include <expected>

#include "collector/src/events/emitter.hpp"
#include "collector/src/kinds/ssh/args.hpp"
#include "collector/src/source/source.hpp"
#include "net/src/ssh/host_keys.hpp"

namespace va {

std::expected<void, SourceError> run_ssh(SshArgs args, const VarScope& scope, MessageEmitter emitter);

// Tests point the kind at a key store of their own (null: the shared one).
void set_ssh_host_key_store(net::HostKeyStore* store);

}  // namespace va
