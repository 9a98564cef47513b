/*
 * Registers the Ssh kind with the source factory, pairing its argument record with run_ssh.
 */
#include "collector/src/kinds/ssh/kind.hpp"

#include "collector/src/kinds/ssh/run.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_ssh(SourceFactory& factory) {
  factory.set(SourceType::Ssh, wire_kind<SshArgs>(&run_ssh));
}

}  // namespace va
