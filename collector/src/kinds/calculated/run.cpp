/*
 * Parses the rendered expression and, when it parses, emits one ExprEvent carrying the item id,
 * the current time and the parsed expression, shared as const.
 */
#include "collector/src/kinds/calculated/run.hpp"

#include <memory>

#include "core/src/expr/expr.hpp"

namespace va {

std::expected<void, SourceError> run_calculated(CalculatedArgs args, const VarScope&,
                                                MessageEmitter emitter) {
  auto parsed = Expr::parse(args.expr.view());
  // A parse failure goes back to the caller at once as an expression SourceError, and no event is
  // sent for that run.
  if (!parsed) return std::unexpected(SourceError::expression(std::move(parsed.error())));
  emitter.emit(Event(ExprEvent{emitter.item_id(), std::nullopt, DateTime::now(),
                               std::make_shared<const Expr>(std::move(*parsed))}));
  return {};
}

}  // namespace va
