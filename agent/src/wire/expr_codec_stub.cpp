// TEMPORARY: stands in for expr_codec.cpp while the expression library has no
// build file. Expressions cannot be written or read; everything else works.
#include <string>

#include "agent/src/wire/expr_codec.hpp"

namespace va {
void Expr::write_debug(std::string& out) const {
  out += "Expr(?)";
}
Expr::~Expr() = default;
}  // namespace va

namespace va::wire {

Result<void> encode_expr(WireWriter&, const Expr&) {
  return std::unexpected(WireError::Kind::TextWriteFailed);
}
Result<Expr> decode_expr(WireReader&) {
  return std::unexpected(WireError::Kind::Rejected);
}

}  // namespace va::wire
