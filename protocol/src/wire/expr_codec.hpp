// Wire form of an expression: the text of its canonical form, parsed back by
// the expression parser on reading.
#pragma once

#include "core/src/expr/expr.hpp"
#include "protocol/src/wire/error.hpp"
#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"

namespace va::wire {

Result<void> encode_expr(WireWriter& w, const Expr& expr);
// Fails with InvalidUtf8 for a text that is not UTF-8 and with Rejected when
// the text does not parse (the parser's report is dropped).
Result<Expr> decode_expr(WireReader& r);

}  // namespace va::wire
