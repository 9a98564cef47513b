// The plain backtracking matcher of the expression grammar (test use only):
// the reference that the parser's memoized matcher must agree with.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/src/expr/grammar.hpp"

namespace va::expr_reference {

std::expected<std::vector<expr_grammar::Node>, GrammarError> match_reference(std::string_view input);

}  // namespace va::expr_reference
