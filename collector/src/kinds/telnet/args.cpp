/*
 * Reads the Telnet kind's arguments, using port 23 when none is given, and renders the host and
 * command against the scope; the port stays as read.
 */
#include "collector/src/kinds/telnet/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<TelnetArgs, FieldError> TelnetArgs::from_args(Object source_args) {
  TelnetArgs a;
  a.host = template_arg(source_args, "host");
  a.port = int_arg_or<uint16_t>(source_args, "port", 23);
  a.cmd = template_arg_or_empty(source_args, "cmd");
  return a;
}

TelnetArgs TelnetArgs::render(const VarScope& scope) const {
  TelnetArgs a = *this;
  a.host = va::render(host, scope);
  a.cmd = cmd.render(scope);
  return a;
}

}  // namespace va
