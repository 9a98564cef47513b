// The Ssh kind's argument record: host (or address ranges to discover),
// credentials, command and port.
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

struct SshArgs {
  std::optional<StringWithVars> host;
  StringWithVars username;
  StringWithVars password;
  StringWithVars command;
  std::optional<uint16_t> port;  // 22 when absent
  std::optional<std::vector<StringWithVars>> discover_ip_ranges;

  static std::expected<SshArgs, FieldError> from_args(Object source_args);
  SshArgs render(const VarScope& scope) const;
};

}  // namespace va
