/*
 * Reads the External kind's command template "cmd" and argument list "args", where an absent list
 * becomes empty, and renders each of them against a scope.
 */
#include "collector/src/kinds/external/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<ExternalArgs, FieldError> ExternalArgs::from_args(Object source_args) {
  return ExternalArgs{template_arg_or_empty(source_args, "cmd"),
                      template_list_arg(source_args, "args").value_or(std::vector<StringWithVars>{})};
}

ExternalArgs ExternalArgs::render(const VarScope& scope) const {
  return ExternalArgs{cmd.render(scope), render_vec(args, scope)};
}

}  // namespace va
