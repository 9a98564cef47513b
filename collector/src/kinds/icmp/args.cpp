/*
 * Reads and renders the two ICMP argument records. A missing "packets" or "interval" takes 3 or
 * 1000, and a missing "timeout" takes 10 for IcmpPing or 60 for IcmpPingTime. A missing "size" or
 * "target" stays absent. render copies the record and re-renders only the templates, so the
 * numeric fields pass through unchanged.
 */
#include "collector/src/kinds/icmp/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<IcmpPing, FieldError> IcmpPing::from_args(Object source_args) {
  IcmpPing a;
  a.target = template_arg(source_args, "target");
  a.packets = int_arg_or<uint16_t>(source_args, "packets", 3);
  a.interval = int_arg_or<uint32_t>(source_args, "interval", 1000);
  a.size = int_arg<uint16_t>(source_args, "size");
  a.timeout = int_arg_or<uint64_t>(source_args, "timeout", 10);
  a.discover_ip_ranges = template_list_arg(source_args, "discover_ip_ranges");
  return a;
}

IcmpPing IcmpPing::render(const VarScope& scope) const {
  IcmpPing a = *this;
  a.target = va::render(target, scope);
  // Each range text is rendered on its own; an absent list stays absent.
  if (discover_ip_ranges) a.discover_ip_ranges = render_vec(*discover_ip_ranges, scope);
  return a;
}

std::expected<IcmpPingTime, FieldError> IcmpPingTime::from_args(Object source_args) {
  IcmpPingTime a;
  a.target = template_arg(source_args, "target");
  a.packets = int_arg_or<uint16_t>(source_args, "packets", 3);
  a.interval = int_arg_or<uint32_t>(source_args, "interval", 1000);
  a.size = int_arg<uint16_t>(source_args, "size");
  a.timeout = int_arg_or<uint64_t>(source_args, "timeout", 60);
  return a;
}

IcmpPingTime IcmpPingTime::render(const VarScope& scope) const {
  IcmpPingTime a = *this;
  a.target = va::render(target, scope);
  return a;
}

}  // namespace va
