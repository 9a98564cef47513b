/*
 * Reads the Host kind's arguments: the "kind" and "mode" names are mapped to enum values by the
 * lookup functions here, and "interface" is taken as plain text. A failing enum read returns its
 * FieldError at once, so the fields after it are not read. The record holds no templates.
 */
#include "collector/src/kinds/host/args.hpp"

#include <optional>
#include <string_view>

#include "core/src/vars/args.hpp"

namespace va {

namespace {

// Exact, case-sensitive match on the two names; any other text gives nullopt, which is then left
// to enum_arg.
std::optional<HostKind> host_kind_from_name(std::string_view name) {
  if (name == "NetworkInterfaceIn") return HostKind::NetworkInterfaceIn;
  if (name == "NetworkInterfaceOut") return HostKind::NetworkInterfaceOut;
  return std::nullopt;
}

// Exact, case-sensitive match on four names; any other text gives nullopt.
std::optional<HostMode> host_mode_from_name(std::string_view name) {
  if (name == "Other") return HostMode::Other;
  if (name == "Packets") return HostMode::Packets;
  if (name == "Errors") return HostMode::Errors;
  if (name == "Dropped") return HostMode::Dropped;
  return std::nullopt;
}

}  // namespace

std::expected<HostArgs, FieldError> HostArgs::from_args(Object source_args) {
  HostArgs args;
  // Both entries of the pair passed here are NetworkInterfaceIn, the same value as the record's
  // default kind.
  auto kind = enum_arg<HostKind>(source_args, "kind", host_kind_from_name,
                                 {HostKind::NetworkInterfaceIn, HostKind::NetworkInterfaceIn});
  if (!kind) return std::unexpected(kind.error());
  args.kind = *kind;
  args.interface = text_arg_or_empty(source_args, "interface");
  // Only the four texts below name a mode; any other text means Other.
  auto mode =
      enum_arg<HostMode>(source_args, "mode", host_mode_from_name, {HostMode::Other, HostMode::Other});
  if (!mode) return std::unexpected(mode.error());
  args.mode = *mode;
  return args;
}

}  // namespace va
