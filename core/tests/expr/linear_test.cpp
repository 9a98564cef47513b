// Matching time stays linear in the text: inputs that made the plain
// backtracking matcher take seconds (every nested `#1/(` tried first as a call
// and then again as `#1 / (`) parse in milliseconds, and the memoized matcher
// agrees with the plain one node for node and error for error.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/src/expr/expr.hpp"
#include "core/src/expr/grammar.hpp"
#include "core/tests/expr/reference_matcher.hpp"
#include "core/tests/expr/same_match.hpp"

namespace va {
namespace {

using Clock = std::chrono::steady_clock;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += piece;
  return s;
}

TEST(LinearTime, FormerlyExponentialTextsParseInMilliseconds) {
  // Each doubled the plain matcher's time per level; 25 levels took 8.8 s.
  const std::vector<std::string> texts = {
      repeat("#1/(", 22),
      repeat("#1/(", 25),
      repeat("#1/(", 200),
      repeat("#1/(", 250) + "1" + repeat(")", 250),
      repeat("#1/(", 250) + "1" + repeat(")", 249) + "]",
      repeat("#1/(", 250) + "1 +",
      repeat("#1/(x,", 200),
      repeat("#1/[(", 120),
      repeat("#1/x/(", 200),
      repeat("#1/(#2/(", 120) + repeat("1+", 5000),
      repeat("{snmp.community} + #1/(", 100),
      // Wide as well as deep: a failing tail after a long body at every level.
      repeat("#1/(" + repeat("1 + ", 200), 100) + "]",
  };
  for (const auto& text : texts) {
    auto start = Clock::now();
    auto e = Expr::parse(text);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 500) << text.substr(0, 40) << "... (" << text.size() << " bytes)";
    EXPECT_FALSE(e.has_value() && e->debug().empty());
  }
}

TEST(LinearTime, TimeGrowsLinearlyWithTheText) {
  // A megabyte of operators, and a megabyte of failing nested calls.
  const std::vector<std::string> texts = {
      "1" + repeat(" + 1", 250'000),
      repeat("(" + repeat("#1/x + ", 16'000) + "1) * ", 8) + "2",
      repeat("#1/(" + repeat("#1/(1)*", 4'000) + "1", 8),
  };
  for (const auto& text : texts) {
    auto start = Clock::now();
    auto e = Expr::parse(text);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took.count(), 2000) << text.substr(0, 40) << "... (" << text.size() << " bytes)";
  }
}

TEST(LinearTime, AgreesWithThePlainMatcherOnTheTrickyShapes) {
  const std::vector<std::string> texts = {
      repeat("#1/(", 8),
      repeat("#1/(", 6) + "1" + repeat(")", 6),
      repeat("#1/(", 6) + "1" + repeat(")", 5) + "]",
      repeat("#1/(", 6) + "1 +",
      repeat("#1/(", 5) + "1, 2" + repeat(")", 5),
      repeat("#1/(x,", 5),
      repeat("#1/[(", 5),
      repeat("#1/x/(", 5) + "1" + repeat(")", 5),
      "#1/(2)",
      "#1/(2) + #3/(4",
      "count(#1/(2, 3), [#4/(5)])",
      "a/(1)",
      "#1/a/(b, c)",
      "#1 / (2",
      "f(g(h(1, 2 3)))",
  };
  for (const auto& text : texts) expect_same_match(text);
}

// Random texts of many lengths from tokens, with the tokens that make the
// matcher go back over its work weighted up.
TEST(LinearTime, AgreesWithThePlainMatcherOnRandomTexts) {
  static const char* kTokens[] = {"#1/", "#1/(", "(",  ")",   "[",       "]",      ",",    " ",    "1",
                                  "x",   "a/",   "#",  "2.5", "+",       "-",      "*",    "/",    "^",
                                  "!",   "<>",   ">=", "<",   "and",     "or",     "not",  "true", "\"s\"",
                                  "\"",  "{x}",  "{",  "}",   "{@item:", "count(", "foo(", "\n",   "@"};
  std::mt19937_64 rng(23);
  for (int n = 0; n < 30000; ++n) {
    std::string text;
    std::size_t len = 1 + rng() % 40;
    int opens = 0;
    for (std::size_t k = 0; k < len; ++k) {
      std::string_view t = kTokens[rng() % std::size(kTokens)];
      // The plain matcher doubles its time with every open call; keep it quick.
      if (t.ends_with("(") && ++opens > 14) continue;
      text += t;
    }
    expect_same_match(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace va
