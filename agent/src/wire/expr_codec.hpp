// Wire form of an expression: the text of its canonical form, parsed back by
// the expression parser on reading.
#pragma once

#include "agent/src/wire/error.hpp"
#include "agent/src/wire/reader.hpp"
#include "agent/src/wire/writer.hpp"
#include "core/src/expr/expr.hpp"

namespace va::wire {

Result<void> encode_expr(WireWriter& w, const Expr& expr);
// Fails with InvalidUtf8 for a text that is not UTF-8 and with Rejected when
// the text does not parse (the parser's report is dropped).
Result<Expr> decode_expr(WireReader& r);

}  // namespace va::wire
