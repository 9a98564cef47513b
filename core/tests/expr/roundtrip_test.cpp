// Randomized round trip (tree -> canonical text -> tree) and the depth limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/src/expr/expr.hpp"
#include "core/tests/expr/read_back.hpp"
#include "core/tests/expr/same_match.hpp"

namespace va {
namespace {

// Generates trees of the shapes the parser produces: operands that bind more
// loosely than their place demands sit in Bracketed nodes, as they must in
// text; identifiers avoid the prefixes that read as keywords or hash numbers.
class TreeGen {
 public:
  explicit TreeGen(uint64_t seed) : rng_(seed) {}

  int lists_ending_in_identifier = 0;

  Expr gen(int depth) {
    if (depth <= 0) return leaf();
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: return leaf();
      case 3: return binary(depth);
      case 4: return binary(depth);
      case 5: return unary(depth);
      case 6: return list(depth);
      case 7: return call(depth);
      case 8: return Expr::Bracketed{gen(depth - 1)};
      default: return binary(depth);
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // Binding power of a tree's top node when it stands as an operand.
  static int power(const Expr& e) {
    if (auto* b = e.get<Expr::BinOp>()) return b->op == ArithOp::Add || b->op == ArithOp::Sub ? 50 : 60;
    if (e.get<Expr::ComparisonOp>()) return 40;
    if (auto* l = e.get<Expr::LogicalOp>()) return l->op == LogicOp::Or ? 30 : 20;
    return 100;  // primaries and prefix operations
  }

  static Expr fit(Expr e, int need) {
    if (power(e) < need) return Expr::Bracketed{std::move(e)};
    return e;
  }

  std::string ident_text() {
    static constexpr std::string_view kStart = "abcxyzABCXYZ_$#";
    static constexpr std::string_view kRest = "abcnotrueXY0129[]$./_";
    for (;;) {
      std::string s(1, kStart[pick(kStart.size())]);
      std::size_t n = pick(6);
      for (std::size_t k = 0; k < n; ++k) s += kRest[pick(kRest.size())];
      // Keywords as prefixes of names ("#" may only start one).
      if (pick(8) == 0 && s[0] != '#') s = std::string(pick(2) ? "and" : "or") + s;
      bool digit_after_hash = s[0] == '#' && s.size() > 1 && s[1] >= '0' && s[1] <= '9';
      if (s.starts_with("not") || s.starts_with("true") || s.starts_with("false") || digit_after_hash)
        continue;
      return s;
    }
  }

  std::string string_text() {
    static const char* kPieces[] = {"a", "b", " ",  "\t",       "\n",           "\r\n", "{x}", "(",
                                    "]", ",", "\\", "\xc3\xa9", "\xe2\x82\xac", "'",    "not", "1.5"};
    std::string s;
    std::size_t n = pick(8);
    for (std::size_t k = 0; k < n; ++k) s += kPieces[pick(std::size(kPieces))];
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.erase(s.begin());
    while (!s.empty() && ws(s.back())) s.pop_back();
    return s;
  }

  double float_value() {
    switch (pick(5)) {
      case 0: return static_cast<double>(pick(1'000'000)) / std::pow(10.0, static_cast<double>(1 + pick(8)));
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return static_cast<double>(pick(100));  // whole: written without a fraction
      case 3: {
        // Any finite positive double.
        for (;;) {
          uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_) & 0x7fffffffffffffffULL;
          double d;
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
      }
      default: return 0.5 + static_cast<double>(pick(1000));
    }
  }

  Expr leaf() {
    switch (pick(9)) {
      case 0: return Expr::Int{static_cast<int64_t>(pick(std::numeric_limits<int64_t>::max()))};
      case 1: return Expr::Float{float_value()};
      case 2: return Expr::String{string_text()};
      case 3: return Expr::Boolean{pick(2) == 0};
      case 4: return Expr::ItemRef{static_cast<int64_t>(pick(1'000'000'000'000))};
      case 5: return Expr::Var{ident_text()};
      case 6: return Expr::Hashnum{std::uniform_int_distribution<uint64_t>()(rng_)};
      default: return Expr::Ident{ident_text()};
    }
  }

  Expr binary(int depth) {
    switch (pick(4)) {
      case 0: {
        static constexpr ArithOp kOps[] = {ArithOp::Add, ArithOp::Sub, ArithOp::Mult, ArithOp::Div};
        ArithOp op = kOps[pick(4)];
        int q = op == ArithOp::Add || op == ArithOp::Sub ? 50 : 60;
        return Expr::BinOp{fit(gen(depth - 1), q), op, fit(gen(depth - 1), q + 1)};
      }
      case 1: {
        auto op = static_cast<CompareOp>(pick(6));
        return Expr::ComparisonOp{fit(gen(depth - 1), 40), op, fit(gen(depth - 1), 41)};
      }
      default: {
        auto op = static_cast<LogicOp>(pick(2));
        int q = op == LogicOp::Or ? 30 : 20;
        return Expr::LogicalOp{fit(gen(depth - 1), q), op, fit(gen(depth - 1), q + 1)};
      }
    }
  }

  Expr unary(int depth) {
    ArithOp op = pick(2) ? ArithOp::Neg : ArithOp::Not;
    return Expr::UnOp{fit(gen(depth - 1), 100), op};
  }

  // A tree whose canonical text ends in an identifier or in inf.
  Expr ending_in_identifier(int depth) {
    Expr tail = pick(3) ? Expr(Expr::Ident{ident_text()})
                        : Expr(Expr::Float{std::numeric_limits<double>::infinity()});
    switch (pick(4)) {
      case 0: return tail;
      case 1: return Expr::UnOp{std::move(tail), pick(2) ? ArithOp::Neg : ArithOp::Not};
      case 2: return Expr::BinOp{fit(gen(depth - 1), 50), ArithOp::Add, std::move(tail)};
      default: return Expr::LogicalOp{fit(gen(depth - 1), 20), LogicOp::And, std::move(tail)};
    }
  }

  Expr list(int depth) {
    std::vector<Expr> elements;
    std::size_t n = pick(4);
    for (std::size_t k = 0; k < n; ++k) elements.push_back(gen(depth - 1));
    if (pick(2) == 0) {
      elements.push_back(ending_in_identifier(depth - 1));
      ++lists_ending_in_identifier;
    }
    return Expr::List{std::move(elements)};
  }

  Expr call(int depth) {
    std::vector<Expr> args;
    std::size_t n = pick(4);
    for (std::size_t k = 0; k < n; ++k) args.push_back(gen(depth - 1));
    return Expr::FuncCall{static_cast<ExprFunction>(pick(15)), std::move(args)};
  }

  std::mt19937_64 rng_;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// VA_EXPR_ROUNDS and VA_EXPR_SEED widen the search for a long run.
TEST(RoundTrip, RandomTreesReadBackFromTheirCanonicalText) {
  TreeGen gen(env_number("VA_EXPR_SEED", 20261214));
  const uint64_t rounds = env_number("VA_EXPR_ROUNDS", 5000);
  for (uint64_t n = 0; n < rounds; ++n) {
    Expr tree = gen.gen(6);
    std::string text = tree.display();
    auto back = Expr::parse(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << tree.debug() << "\n" << back.error().display();
    ASSERT_EQ(*back, read_back_form(tree)) << text << "\n" << tree.debug() << "\n" << back->debug();
    // The read-back tree prints the same text (the form is a fixed point).
    ASSERT_EQ(back->display(), read_back_form(tree).display());
  }
  EXPECT_GT(gen.lists_ending_in_identifier, 100);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t k = 0; k < n; ++k) s += piece;
  return s;
}

// Texts whose trees are `levels` deep, for each way of nesting.
std::vector<std::string> nested_texts(std::size_t levels) {
  std::size_t n = levels - 1;
  return {
      repeat("(", n) + "1" + repeat(")", n),
      repeat("[", n) + "1" + repeat("]", n),
      repeat("count(", n) + "1" + repeat(")", n),
      repeat("-", n) + "1",
      repeat("not ", n) + "x",
      "1" + repeat(" + 1", n),
      "x" + repeat(" and x", n),
      repeat("[1, ", n) + "1" + repeat("]", n),
  };
}

TEST(DepthLimit, DeepestAcceptedTreesParseAndReadBack) {
  for (const auto& text : nested_texts(Expr::kMaxDepth)) {
    auto e = Expr::parse(text);
    ASSERT_TRUE(e.has_value()) << text.substr(0, 40) << "\n" << e.error().display().substr(0, 300);
    auto back = Expr::parse(e->display());
    ASSERT_TRUE(back.has_value()) << text.substr(0, 40);
    EXPECT_EQ(*back, *e);
  }
}

TEST(DepthLimit, OneLevelMoreFailsWithTheParseError) {
  for (const auto& text : nested_texts(Expr::kMaxDepth + 1)) {
    auto e = Expr::parse(text);
    ASSERT_FALSE(e.has_value()) << text.substr(0, 40);
    EXPECT_EQ(e.error().kind(), ExprError::Kind::Parse);
    ASSERT_NE(e.error().grammar(), nullptr);
    EXPECT_EQ(e.error().grammar()->message, "expression nested deeper than 256 levels") << text.substr(0, 40);
  }
}

TEST(DepthLimit, HundredThousandLevelsFailCleanly) {
  auto texts = nested_texts(100'000);
  // Unclosed nesting must stop at the limit too, not run down the stack first.
  texts.push_back(repeat("(", 100'000));
  texts.push_back(repeat("[", 100'000));
  texts.push_back(repeat("f(", 100'000));
  for (const auto& text : texts) {
    auto e = Expr::parse(text);
    ASSERT_FALSE(e.has_value()) << text.substr(0, 40);
    EXPECT_EQ(e.error().kind(), ExprError::Kind::Parse) << text.substr(0, 40);
    EXPECT_EQ(e.error().grammar()->message, "expression nested deeper than 256 levels") << text.substr(0, 40);
  }
}

// Canonical texts of random trees (any length the generator gives), broken at
// a few random places: near-valid texts reach the corners of the grammar that
// short token strings miss. The parser's matcher must agree with the plain
// backtracking one, and whatever parses must read back from its canonical text.
TEST(RoundTrip, MutatedCanonicalTextsMatchLikeThePlainMatcher) {
  TreeGen gen(env_number("VA_EXPR_SEED", 20261214) + 1);
  std::mt19937_64 rng(env_number("VA_EXPR_SEED", 20261214) + 2);
  static constexpr std::string_view kChars = "()[]{},\" #@:!^*/+-<>= \t\n\r01.5xaornt";
  const uint64_t rounds = env_number("VA_EXPR_ROUNDS", 5000);
  for (uint64_t n = 0; n < rounds; ++n) {
    std::string text = gen.gen(static_cast<int>(1 + rng() % 6)).display();
    for (uint64_t m = 1 + rng() % 3; m > 0; --m) {
      std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.insert(at, 1, kChars[rng() % kChars.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + rng() % 3);
          break;
        case 2:
          if (at < text.size()) text[at] = kChars[rng() % kChars.size()];
          break;
        default: {
          std::size_t from = text.empty() ? 0 : rng() % text.size();
          text.insert(at, text.substr(from, 1 + rng() % 8));
        }
      }
    }
    // The plain matcher doubles its time with every open call; keep it quick.
    if (std::count(text.begin(), text.end(), '(') + std::count(text.begin(), text.end(), '[') > 16) continue;
    expect_same_match(text);
    if (HasFatalFailure()) return;
    auto e = Expr::parse(text);
    if (!e) continue;
    auto back = Expr::parse(e->display());
    ASSERT_TRUE(back.has_value()) << "text: " << text << "\ncanonical: " << e->display();
    EXPECT_EQ(*back, read_back_form(*e)) << text;
  }
}

TEST(RoundTrip, RandomTextsNeverCrash) {
  // Texts glued from tokens and stray characters: each either parses to a
  // tree whose canonical text reads back the same, or fails with an error.
  static const char* kTokens[] = {"1",        "0",
                                  "1.5",      "x",
                                  "a/b",      "#",
                                  "#3",       "(",
                                  ")",        "[",
                                  "]",        ",",
                                  " ",        "\t",
                                  "\"",       "{",
                                  "}",        "{@item:",
                                  "+",        "-",
                                  "*",        "/",
                                  "^",        "!",
                                  "=",        "<",
                                  ">",        "<>",
                                  "and",      "or",
                                  "not",      "true",
                                  "count",    "foo",
                                  "\n",       "@",
                                  "\xc3\xa9", "99999999999999999999",
                                  ".0"};
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    std::size_t len = rng() % 12;
    for (std::size_t k = 0; k < len; ++k) text += kTokens[rng() % std::size(kTokens)];
    auto e = Expr::parse(text);
    if (!e) {
      EXPECT_FALSE(e.error().display().empty());
      continue;
    }
    auto back = Expr::parse(e->display());
    ASSERT_TRUE(back.has_value()) << "text: " << text << "\ncanonical: " << e->display();
    EXPECT_EQ(*back, read_back_form(*e)) << text;
  }
}

}  // namespace
}  // namespace va
