// The Telnet kind's argument record: host, port and the command to send.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct TelnetArgs {
  std::optional<StringWithVars> host;
  uint16_t port = 23;
  StringWithVars cmd;

  static std::expected<TelnetArgs, FieldError> from_args(Object source_args);
  TelnetArgs render(const VarScope& scope) const;
};

}  // namespace va
