#include "collector/src/kinds/calculated/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<SourceRecordPtr, FieldError> CalculatedArgs::from_args(Object source_args) {
  return std::make_shared<const CalculatedArgs>(template_arg_or_empty(source_args, "expr"));
}

SourceRecordPtr CalculatedArgs::render(const VarScope& scope) const {
  return std::make_shared<const CalculatedArgs>(expr.render(scope));
}

std::expected<void, SourceError> CalculatedArgs::run(const VarScope&, MessageEmitter emitter) const {
  auto parsed = Expr::parse(expr.view());
  if (!parsed) return std::unexpected(SourceError::expression(std::move(parsed.error())));
  emitter.emit(Event(ExprEvent{emitter.item_id(), std::nullopt, DateTime::now(),
                               std::make_shared<const Expr>(std::move(*parsed))}));
  return {};
}

}  // namespace va
