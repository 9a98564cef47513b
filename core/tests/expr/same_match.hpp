// Test helper: the parser's matcher and the plain backtracking one give the
// same nodes, or the same error report, for a text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/src/expr/grammar.hpp"
#include "core/tests/expr/reference_matcher.hpp"

namespace va {

inline void expect_same_match(const std::string& text) {
  auto got = expr_grammar::match_program(text);
  auto want = expr_reference::match_reference(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) {
    EXPECT_EQ(got.error(), want.error()) << text << "\n"
                                         << got.error().display() << "\n"
                                         << want.error().display();
    return;
  }
  ASSERT_EQ(got->size(), want->size()) << text;
  for (std::size_t k = 0; k < want->size(); ++k) {
    const auto& a = (*got)[k];
    const auto& b = (*want)[k];
    ASSERT_TRUE(a.rule == b.rule && a.start == b.start && a.end == b.end && a.after == b.after)
        << text << "\nnode " << k << ": " << expr_grammar::rule_name(a.rule) << " " << a.start << ".."
        << a.end << " after " << a.after << " vs " << expr_grammar::rule_name(b.rule) << " " << b.start
        << ".." << b.end << " after " << b.after;
  }
}

}  // namespace va
