// The External kind's argument record: a program and its arguments, all
// templates.
#pragma once

#include <expected>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

struct ExternalArgs {
  StringWithVars cmd;
  std::vector<StringWithVars> args;

  static std::expected<ExternalArgs, FieldError> from_args(Object source_args);
  ExternalArgs render(const VarScope& scope) const;
};

}  // namespace va
