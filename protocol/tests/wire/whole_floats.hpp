// Test cases shared by the tests that send expressions through the wire, a
// test run and the event cache: whole floats of 2^63 and more, whose digits
// alone would be an integer literal out of range, each with the tree it must
// come back as; and 2.0, which travels as the integer 2.
#pragma once

#include <vector>

#include "core/src/expr/expr.hpp"

namespace va::wire::test {

struct WholeFloatCase {
  const char* text;
  Expr back;
};

inline std::vector<WholeFloatCase> whole_float_cases() {
  return {
      {"100000000000000000000000.0", Expr::Float{1e23}},
      {"9223372036854775808.0", Expr::Float{0x1p63}},
      {"-9223372036854775808.0", Expr::UnOp{Expr(Expr::Float{0x1p63}), ArithOp::Neg}},
      {"2.0", Expr::Int{2}},
  };
}

}  // namespace va::wire::test
