// The Calculated kind's argument record: the expression text, a template.
#pragma once

#include <expected>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct CalculatedArgs {
  StringWithVars expr;

  static std::expected<CalculatedArgs, FieldError> from_args(Object source_args);
  CalculatedArgs render(const VarScope& scope) const;
};

}  // namespace va
