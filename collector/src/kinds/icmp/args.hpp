// The argument records of the two ICMP kinds: IcmpPing (with network
// discovery over address ranges) and IcmpPingTime.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct IcmpPing {
  std::optional<StringWithVars> target;
  uint16_t packets = 3;
  uint32_t interval = 1000;  // milliseconds
  std::optional<uint16_t> size;
  uint64_t timeout = 10;  // seconds
  std::optional<std::vector<StringWithVars>> discover_ip_ranges;

  static std::expected<IcmpPing, FieldError> from_args(Object source_args);
  IcmpPing render(const VarScope& scope) const;
};

struct IcmpPingTime {
  std::optional<StringWithVars> target;
  uint16_t packets = 3;
  uint32_t interval = 1000;  // milliseconds
  std::optional<uint16_t> size;
  uint64_t timeout = 60;  // seconds

  static std::expected<IcmpPingTime, FieldError> from_args(Object source_args);
  IcmpPingTime render(const VarScope& scope) const;
};

}  // namespace va
