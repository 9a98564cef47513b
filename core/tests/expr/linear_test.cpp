// Matching time stays linear in the text: inputs that made the plain
// backtracking matcher take seconds (every nested `#1/(` tried first as a call
// and then again as `#1 / (`) take time in proportion to their length, and
// the memoized matcher agrees with the plain one node for node and error for
// error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <time.h>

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

// Processor time of this thread: unlike wall time it does not grow while
// other programs have the processor.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double parse_seconds(const std::string& text) {
  const double start = thread_seconds();
  auto e = Expr::parse(text);
  const double took = thread_seconds() - start;
  EXPECT_FALSE(e.has_value() && e->debug().empty());
  return std::max(took, 1e-9);
}

// How much longer `large` takes to parse than `small`. Even processor time
// varies on a busy machine (shared caches and cores), so the two are timed
// back to back, pair after pair, and the median of the pairs' ratios counts:
// a disturbance that hits one run of a pair moves that pair only.
double time_ratio(const std::string& small, const std::string& large, int pairs) {
  std::vector<double> ratios;
  for (int k = 0; k < pairs; ++k) {
    const double s = parse_seconds(small);
    ratios.push_back(parse_seconds(large) / s);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

TEST(LinearTime, FormerlyExponentialTextsDoNotDoublePerLevel) {
  // The plain backtracking matcher doubled its time with every level of these
  // shapes (25 levels took it 8.8 s): eight levels more cost it 256 times as
  // much. The memoized one pays at most in proportion to length times depth.
  const std::vector<std::function<std::string(std::size_t)>> shapes = {
      [](std::size_t n) { return repeat("#1/(", n); },
      [](std::size_t n) { return repeat("#1/(", n) + "1" + repeat(")", n); },
      [](std::size_t n) { return repeat("#1/(", n) + "1" + repeat(")", n - 1) + "]"; },
      [](std::size_t n) { return repeat("#1/(", n) + "1 +"; },
      [](std::size_t n) { return repeat("#1/(x,", n); },
      [](std::size_t n) { return repeat("#1/[(", n / 2); },
      [](std::size_t n) { return repeat("#1/x/(", n); },
      [](std::size_t n) { return repeat("#1/(#2/(", n / 2) + repeat("1+", 20 * n); },
      [](std::size_t n) { return repeat("{snmp.community} + #1/(", n); },
      // Wide as well as deep: a failing tail after a long body at every level.
      [](std::size_t n) { return repeat("#1/(" + repeat("1 + ", 200), n / 2) + "]"; },
  };
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_LT(time_ratio(shapes[k](16), shapes[k](24), 9), 32) << "shape " << k << ": " << shapes[k](24);
    // Near the nesting limit they end too (the plain matcher would take ages).
    EXPECT_FALSE(Expr::parse(shapes[k](240)).has_value() && k != 1) << "shape " << k;
  }
}

TEST(LinearTime, TimeGrowsLinearlyWithTheText) {
  // Up to a megabyte of operators, and of failing nested calls.
  const std::vector<std::function<std::string(std::size_t)>> shapes = {
      [](std::size_t n) { return "1" + repeat(" + 1", 31'250 * n); },
      [](std::size_t n) { return repeat("(" + repeat("#1/x + ", 2'000 * n) + "1) * ", 8) + "2"; },
      [](std::size_t n) { return repeat("#1/(" + repeat("#1/(1)*", 500 * n) + "1", 8); },
  };
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    // Eight times the text: eight times the work when parsing is linear, 64
    // times when quadratic.
    const std::string small = shapes[k](1), large = shapes[k](8);
    EXPECT_LT(time_ratio(small, large, 7), 32) << "shape " << k << " (" << large.size() << " bytes)";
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
