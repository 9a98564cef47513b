// Test helper: the tree a tree's canonical text reads back as. It is the same
// tree, except that a whole-number float below 2^63 comes back as the integer
// its digits spell (beyond 2^53 not always the double's exact value) and
// infinity as the name inf. Nothing else changes, and no text is refused.
// For trees of the parser's shapes, which hold no negative numbers.
#pragma once

#include <cmath>
#include <cstdlib>

#include "core/src/expr/expr.hpp"

namespace va {

inline void to_read_back_form(Expr& e) {
  auto& d = e.data();
  if (auto* f = std::get_if<Expr::Float>(&d)) {
    if (std::isinf(f->value)) {
      e = Expr::Ident{"inf"};
    } else if (std::trunc(f->value) == f->value && f->value < 0x1p63) {
      e = Expr::Int{std::strtoll(e.display().c_str(), nullptr, 10)};
    }
  } else if (auto* c = std::get_if<Expr::FuncCall>(&d)) {
    for (auto& a : c->args) to_read_back_form(a);
  } else if (auto* l = std::get_if<Expr::List>(&d)) {
    for (auto& a : l->elements) to_read_back_form(a);
  } else if (auto* b = std::get_if<Expr::Bracketed>(&d)) {
    to_read_back_form(*b->inner);
  } else if (auto* u = std::get_if<Expr::UnOp>(&d)) {
    to_read_back_form(*u->value);
  } else if (auto* bo = std::get_if<Expr::BinOp>(&d)) {
    to_read_back_form(*bo->lhs);
    to_read_back_form(*bo->rhs);
  } else if (auto* co = std::get_if<Expr::ComparisonOp>(&d)) {
    to_read_back_form(*co->lhs);
    to_read_back_form(*co->rhs);
  } else if (auto* lo = std::get_if<Expr::LogicalOp>(&d)) {
    to_read_back_form(*lo->lhs);
    to_read_back_form(*lo->rhs);
  }
}

inline Expr read_back_form(const Expr& e) {
  Expr out = e;
  to_read_back_form(out);
  return out;
}

}  // namespace va
