/*
 * Reads the Calculated kind's single template, "expr", from the source arguments, and on render
 * expands its placeholders against a variable scope.
 */
#include "collector/src/kinds/calculated/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<CalculatedArgs, FieldError> CalculatedArgs::from_args(Object source_args) {
  return CalculatedArgs{template_arg_or_empty(source_args, "expr")};
}

CalculatedArgs CalculatedArgs::render(const VarScope& scope) const {
  return CalculatedArgs{expr.render(scope)};
}

}  // namespace va
