// The AgentPing kind's argument record: the kind takes no arguments.
#pragma once

#include <expected>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct AgentPingArgs {
  static std::expected<AgentPingArgs, FieldError> from_args(Object source_args);
  AgentPingArgs render(const VarScope&) const { return *this; }
  bool has_templates() const { return false; }
};

}  // namespace va
