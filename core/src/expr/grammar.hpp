// The expression grammar as an ordered-choice matcher (first stage of
// `Expr::parse`). It yields a flat pre-order list of nodes, one per match of a
// rule that is neither silent nor inside an atomic rule, or the positional
// error of the farthest failure. Internal to the expression module.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/src/expr/expr.hpp"

namespace va::expr_grammar {

// Rule ids in the grammar's own order; the names (rule_name) appear in errors.
enum class Rule : uint8_t {
  EOI = 0,
  WHITESPACE,
  program,
  ident_start,
  ident_char,
  ident,
  func_arg,
  func_args,
  func_call,
  variable,
  hashnumval,
  hashnum,
  string_content,
  string,
  itemid,
  itemref,
  list_elem,
  list_elems,
  list,
  true_lit,
  false_lit,
  bool_lit,
  bracketexpr,
  expr,
  infix,
  add,
  sub,
  mul,
  div,
  pow,
  eq,
  neq,
  gt,
  gteq,
  lt,
  lteq,
  and_,
  or_,
  prefix,
  neg,
  not_,
  postfix,
  fac,
  primary,
  int_,
  float_,
};

std::string_view rule_name(Rule r);

struct Node {
  Rule rule;
  uint32_t start;  // byte offsets into the input
  uint32_t end;
  uint32_t after;  // index one past this node's last descendant
};

// The message of a failure caused by nesting beyond Expr::kMaxDepth.
inline constexpr std::string_view kTooDeepMessage = "expression nested deeper than 256 levels";

// Matches the whole input as `program`. On success the first node is the top
// `expr` and the last one `EOI`.
std::expected<std::vector<Node>, GrammarError> match_program(std::string_view input);

}  // namespace va::expr_grammar
