/*
 * Encodes an expression as the text of its display form, and decodes it by reading that text and
 * parsing it.
 */
#include "protocol/src/wire/expr_codec.hpp"

namespace va::wire {

Result<void> encode_expr(WireWriter& w, const Expr& expr) {
  std::string text;
  expr.write_display(text);
  w.write_text(text);
  return {};
}

Result<Expr> decode_expr(WireReader& r) {
  auto text = r.read_text();
  if (!text) return std::unexpected(text.error());
  auto expr = Expr::parse(*text);
  // A text that fails to parse becomes Rejected.
  if (!expr) return std::unexpected(WireError::Kind::Rejected);
  return std::move(*expr);
}

}  // namespace va::wire
