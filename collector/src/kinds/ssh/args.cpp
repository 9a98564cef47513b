/*
 * Reads the Ssh kind's arguments from an item's source object and expands their placeholders
 * against a scope. from_args has no error path of its own, and render leaves the port as it was
 * read.
 */
#include "collector/src/kinds/ssh/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<SshArgs, FieldError> SshArgs::from_args(Object source_args) {
  SshArgs a;
  a.host = template_arg(source_args, "host");
  a.username = template_arg_or_empty(source_args, "username");
  a.password = template_arg_or_empty(source_args, "password");
  a.command = template_arg_or_empty(source_args, "command");
  a.port = int_arg<uint16_t>(source_args, "port");
  a.discover_ip_ranges = template_list_arg(source_args, "discover_ip_ranges");
  return a;
}

SshArgs SshArgs::render(const VarScope& scope) const {
  SshArgs a = *this;
  a.host = va::render(host, scope);
  a.username = username.render(scope);
  a.password = password.render(scope);
  a.command = command.render(scope);
  // Ranges are rendered only when present, because run_ssh takes their presence as the sign of a
  // discovery rule.
  if (discover_ip_ranges) a.discover_ip_ranges = render_vec(*discover_ip_ranges, scope);
  return a;
}

}  // namespace va
