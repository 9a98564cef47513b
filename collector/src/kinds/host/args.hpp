// The Host kind's argument record: which network-interface counter of which
// interface.
#pragma once

#include <cstdint>
#include <expected>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

// One-byte enums with their first value fixed at 0.
enum class HostKind : uint8_t { NetworkInterfaceIn = 0, NetworkInterfaceOut };
enum class HostMode : uint8_t { Other = 0, Packets, Errors, Dropped };

struct HostArgs {
  HostKind kind = HostKind::NetworkInterfaceIn;
  // Plain text, not a template, which is why render can return the record unchanged.
  Text interface;
  // Other is the default both here and in from_args.
  HostMode mode = HostMode::Other;

  static std::expected<HostArgs, FieldError> from_args(Object source_args);
  HostArgs render(const VarScope&) const { return *this; }
  bool has_templates() const { return false; }
};

}  // namespace va
