// Trees built by hand: canonical and diagnostic texts, names, error texts,
// and teardown of trees far deeper than the parser ever produces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/src/expr/expr.hpp"

namespace va {
namespace {

// Short builders for leaf nodes keep the case tables readable; each wraps its value in the
// matching Expr alternative.
Expr i(int64_t v) {
  return Expr::Int{v};
}
Expr f(double v) {
  return Expr::Float{v};
}
Expr id(const char* name) {
  return Expr::Ident{name};
}

// A negative Int prints as one literal ("-12"), while UnOp Neg gets a space ("- 5") so nested
// negations stay apart. Whole floats drop ".0" below 2^63, but 1e21 keeps it. Strings are written
// between quotes with their contents unescaped.
TEST(Canonical, NodeTexts) {
  struct Case {
    Expr tree;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Expr(), ""},
      {i(-12), "-12"},
      {i(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {f(1.0), "1"},
      {f(2.50), "2.5"},
      {f(0.1), "0.1"},
      {f(1e21), "1000000000000000000000.0"},
      {f(0.0000001), "0.0000001"},
      {f(1.5e-10), "0.00000000015"},
      {f(inf), "inf"},
      {f(-0.5), "-0.5"},
      {Expr::String{"a b"}, "\"a b\""},
      {Expr::String{"q\"\\"}, "\"q\"\\\""},
      {Expr::Boolean{false}, "false"},
      {Expr::FuncCall{ExprFunction::Count, {}}, "count()"},
      {Expr::FuncCall{ExprFunction::CountPercent, {i(1), id("x")}}, "countpct(1, x)"},
      {Expr::ItemRef{42}, "{@item:42}"},
      {Expr::Var{"a.b"}, "{a.b}"},
      {Expr::List{}, "[]"},
      {Expr::List{{i(1), Expr::List{{i(2)}}}}, "[1, [2]]"},
      {Expr::Hashnum{std::numeric_limits<uint64_t>::max()}, "#18446744073709551615"},
      {Expr::Bracketed{i(1)}, "(1)"},
      {Expr::UnOp{i(5), ArithOp::Neg}, "- 5"},
      {Expr::UnOp{Expr(Expr::UnOp{i(5), ArithOp::Neg}), ArithOp::Neg}, "- - 5"},
      {Expr::UnOp{id("x"), ArithOp::Not}, "not x"},
      {Expr::BinOp{i(1), ArithOp::Div, i(2)}, "1 / 2"},
      {Expr::ComparisonOp{i(1), CompareOp::NotEq, i(2)}, "1 <> 2"},
      {Expr::ComparisonOp{i(1), CompareOp::GtEq, i(2)}, "1 >= 2"},
      {Expr::LogicalOp{id("a"), LogicOp::Or, id("b")}, "a or b"},
      // Lists whose last text ends in an identifier (or inf) get a space before "]".
      {Expr::List{{i(1), id("x")}}, "[1, x ]"},
      {Expr::List{{f(inf)}}, "[inf ]"},
      {Expr::List{{Expr::BinOp{i(1), ArithOp::Add, f(inf)}}}, "[1 + inf ]"},
      {Expr::List{{id("x"), i(1)}}, "[x, 1]"},
      {Expr::List{{Expr::FuncCall{ExprFunction::Last, {id("x")}}}}, "[last(x)]"},
      {Expr::List{{Expr::Var{"x"}}}, "[{x}]"},
  };
  // On failure the tree's debug text is shown, since the canonical text can hide which nodes were
  // built.
  for (const auto& c : cases) EXPECT_EQ(c.tree.display(), c.text) << c.tree.debug();
}

// The shortest digits that read back to the same double, written positionally.
// Expected texts are Python's repr() digits of the same double, written out
// without an exponent; whole numbers beyond 2^53 are where a fixed-notation
// print of the exact binary value differs (1e23 is 99999999999999991611392).
// From 2^63 on a whole number keeps ".0": its digits alone would be an
// integer literal out of range.
TEST(Canonical, FloatTextIsShortestRoundTripDigitsPositionally) {
  // repr only feeds the failure message; text is what display() must give.
  struct Case {
    double value;
    const char* repr;  // Python's repr() of the value, for reference
    std::string text;
  };
  // 1e23 and 9.999999999999999e22 are the same double, so both print 1 and 23 zeros with ".0".
  // 9223372036854774784.0 lies just below 2^63 and prints as 9223372036854775000 without ".0",
  // while 2^63 itself keeps it.
  const Case cases[] = {
      {100000000000000000000000.0, "1e+23", "1" + std::string(23, '0') + ".0"},
      {9.999999999999999e22, "1e+23", "1" + std::string(23, '0') + ".0"},
      {5e22, "5e+22", "5" + std::string(22, '0') + ".0"},
      {6.02214076e23, "6.02214076e+23", "602214076000000000000000.0"},
      {123456789012345678901234567890.0, "1.2345678901234568e+29", "123456789012345680000000000000.0"},
      {1e300, "1e+300", "1" + std::string(300, '0') + ".0"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "17976931348623157" + std::string(292, '0') + ".0"},
      {9007199254740992.0, "9007199254740992.0", "9007199254740992"},
      {9007199254740994.0, "9007199254740994.0", "9007199254740994"},
      {9223372036854774784.0, "9.223372036854775e+18", "9223372036854775000"},
      {9223372036854775808.0, "9.223372036854776e+18", "9223372036854776000.0"},
      {-9223372036854775808.0, "-9.223372036854776e+18", "-9223372036854776000.0"},
      {18446744073709551616.0, "1.8446744073709552e+19", "18446744073709552000.0"},
      {1.2345678901234568e17, "1.2345678901234568e+17", "123456789012345680"},
      {12345678901234567.5, "1.2345678901234568e+16", "12345678901234568"},
      {123.456, "123.456", "123.456"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {4.35e-10, "4.35e-10", "0.000000000435"},
      {1e-300, "1e-300", "0." + std::string(299, '0') + "1"},
      {2.2250738585072014e-308, "2.2250738585072014e-308",
       "0." + std::string(307, '0') + "22250738585072014"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.value).display(), c.text) << c.repr;
}

// What a float's canonical text reads back as: the same float, except that a
// whole number below 2^63 comes back as its integer and infinity as the name
// inf (neither text is refused).
TEST(Canonical, FloatTextReadsBack) {
  // literal is what gets parsed, text is its expected canonical form, and back is the tree that
  // form parses to.
  struct Case {
    std::string literal;
    const char* text;
    Expr back;
  };
  // "2.0" displays as "2" and reads back as Int 2. A leading minus reads back as UnOp Neg over the
  // float 2^63. A 1 followed by 400 zeros overflows to infinity, prints as inf and reads back as
  // the identifier inf.
  const Case cases[] = {
      {"100000000000000000000000.0", "100000000000000000000000.0", f(1e23)},
      {"9223372036854775808.0", "9223372036854776000.0", f(0x1p63)},
      {"-9223372036854775808.0", "- 9223372036854776000.0", Expr::UnOp{f(0x1p63), ArithOp::Neg}},
      {"[18446744073709551616.0]", "[18446744073709552000.0]", Expr::List{{f(0x1p64)}}},
      {"9223372036854774784.0", "9223372036854775000", i(9223372036854775000)},
      {"2.0", "2", i(2)},
      {"2.5", "2.5", f(2.5)},
      {"1" + std::string(400, '0') + ".0", "inf", id("inf")},
  };
  // Three steps per case: parse the literal, parse its canonical text again and compare the result
  // with back, then check that the reparsed tree prints the same text.
  for (const auto& c : cases) {
    auto parsed = Expr::parse(c.literal);
    ASSERT_TRUE(parsed) << c.literal;
    EXPECT_EQ(parsed->display(), c.text) << c.literal;
    auto back = Expr::parse(parsed->display());
    ASSERT_TRUE(back) << c.literal;
    EXPECT_EQ(*back, c.back) << back->debug();
    EXPECT_EQ(back->display(), c.text) << "the text is a fixed point";
  }
}

TEST(Debug, NodeTexts) {
  struct Case {
    Expr tree;
    const char* text;
  };
  const Case cases[] = {
      {Expr(), "Empty"},
      {i(5), "Int(5)"},
      {f(1.0), "Float(1.0)"},
      {f(0.5), "Float(0.5)"},
      {f(1e16), "Float(1e16)"},
      {f(1.5e16), "Float(1.5e16)"},
      {f(9999999999999998.0), "Float(9999999999999998.0)"},
      {f(1e-5), "Float(1e-5)"},
      {f(0.0001), "Float(0.0001)"},
      {f(0.0), "Float(0.0)"},
      {f(std::numeric_limits<double>::infinity()), "Float(inf)"},
      {Expr::String{"a\"b\\c\n\x01"}, "String(\"a\\\"b\\\\c\\n\\u{1}\")"},
      {Expr::Boolean{true}, "Boolean(true)"},
      {Expr::FuncCall{ExprFunction::Count, {}}, "FuncCall { func: Count, args: [] }"},
      {Expr::Ident{"x"}, "Ident(\"x\")"},
      {Expr::ItemRef{-3}, "ItemRef(-3)"},
      {Expr::Var{"v"}, "Var(\"v\")"},
      {Expr::List{{i(1), i(2)}}, "List([Int(1), Int(2)])"},
      {Expr::Hashnum{7}, "Hashnum(7)"},
      {Expr::Bracketed{i(1)}, "Bracketed(Int(1))"},
      {Expr::UnOp{i(1), ArithOp::Not}, "UnOp { value: Int(1), op: Not }"},
      {Expr::BinOp{i(1), ArithOp::Mult, i(2)}, "BinOp { lhs: Int(1), op: Mult, rhs: Int(2) }"},
      {Expr::ComparisonOp{i(1), CompareOp::LtEq, i(2)},
       "ComparisonOp { lhs: Int(1), op: LtEq, rhs: Int(2) }"},
      {Expr::LogicalOp{i(1), LogicOp::And, i(2)}, "LogicalOp { lhs: Int(1), op: And, rhs: Int(2) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tree.debug(), c.text);
}

// The enum values 0 to 14 follow this list, which is not alphabetical: iserror (10) comes before
// hour (11). function_text gives the lowercase name and function_from_name maps it back;
// function_name gives the enumerator's own spelling.
TEST(Functions, NamesInDeclaredOrder) {
  const char* texts[] = {"ancestors", "contains",    "count",      "countpct",     "dayofmonth",
                         "dayofweek", "descendants", "evalscript", "eventdata",    "haseventdata",
                         "iserror",   "hour",        "last",       "listcontains", "listlen"};
  for (int k = 0; k < 15; ++k) {
    auto fn = static_cast<ExprFunction>(k);
    EXPECT_EQ(function_text(fn), texts[k]);
    auto back = function_from_name(texts[k]);
    ASSERT_TRUE(back) << texts[k];
    EXPECT_EQ(*back, fn);
  }
  EXPECT_EQ(function_name(ExprFunction::CountPercent), "CountPercent");
  EXPECT_EQ(static_cast<int>(ExprFunction::IsError), 10);
  EXPECT_EQ(static_cast<int>(ExprFunction::Hour), 11);
}

// Lookup is exact. Another spelling, another letter case, an empty name or a trailing space each
// fail with UnknownFunction, and the error keeps the rejected text for its message.
TEST(Functions, UnknownNames) {
  for (const char* name : {"countpercent", "Count", "COUNT", "", "count "}) {
    auto r = function_from_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ExprError::Kind::UnknownFunction);
    EXPECT_EQ(r.error().text(), name);
    EXPECT_EQ(r.error().display(), std::string("Unknown function: ") + name);
  }
}

// missing_cache_entry writes the function's lowercase text, not its enumerator name.
TEST(ExprErrorText, EveryKind) {
  EXPECT_EQ(ExprError::invalid_function_argument("x").display(), "Invalid function argument: x");
  EXPECT_EQ(ExprError::missing_argument("y").display(), "Missing argument: y");
  EXPECT_EQ(ExprError::missing_cache_entry(ExprFunction::CountPercent).display(),
            "Missing cache entry for function: countpct");
  EXPECT_EQ(ExprError::no_function_cache().display(), "No function cache");
  EXPECT_EQ(ExprError::execution("boom").display(), "Error executing expression function: boom");
}

// One expected rule is named alone, two are joined by "or", and three or more take commas with a
// final "or". Unexpected rules come first, followed by "; expected" when both lists have entries.
TEST(GrammarErrorText, RuleListsAndOwnMessage) {
  auto with = [](std::vector<std::string> pos, std::vector<std::string> neg) {
    return GrammarError::at("x", 0, std::move(pos), std::move(neg)).message_text();
  };
  EXPECT_EQ(with({"a"}, {}), "expected a");
  EXPECT_EQ(with({"a", "b"}, {}), "expected a or b");
  EXPECT_EQ(with({"a", "b", "c"}, {}), "expected a, b, or c");
  EXPECT_EQ(with({}, {"a", "b"}), "unexpected a or b");
  EXPECT_EQ(with({"c"}, {"a"}), "unexpected a; expected c");
  EXPECT_EQ(with({}, {}), "unknown parsing error");
  EXPECT_EQ(GrammarError::custom("x", 0, "own").message_text(), "own");
}

// fmt formats an Expr by its canonical text and a parse error by its display text; "foo()" fails
// because foo is not a known function.
TEST(Formatting, FmtUsesTheCanonicalAndDisplayTexts) {
  auto e = Expr::parse("1+x");
  ASSERT_TRUE(e);
  EXPECT_EQ(fmt::format("{}", *e), "1 + x");
  EXPECT_EQ(fmt::format("{}", Expr::parse("foo()").error()), "Unknown function: foo");
}

TEST(Tree, NodesWithoutChildrenPrintAsEmpty) {
  // A default-built or moved-from operator node has empty boxes.
  Expr::BinOp empty_op{};
  empty_op.op = ArithOp::Add;
  // Empty children print as empty text in display() and as Empty in debug(), so the operator
  // stands alone between its spaces.
  Expr e = empty_op;
  EXPECT_EQ(e.display(), " + ");
  EXPECT_EQ(e.debug(), "BinOp { lhs: Empty, op: Add, rhs: Empty }");
  // Inside a list the same node gives "[ + ]".
  Expr list = Expr::List{{e}};
  EXPECT_EQ(list.display(), "[ + ]");
}

// Changing b's right operand through data() leaves a untouched, so the copy shares no child nodes
// with a; assigning back makes the two equal again.
TEST(Tree, CopiesAreDeepAndIndependent) {
  Expr a = Expr::BinOp{Expr(Expr::List{{i(1), id("x")}}), ArithOp::Add, Expr(Expr::Bracketed{i(2)})};
  Expr b = a;
  EXPECT_EQ(a, b);
  std::get<Expr::BinOp>(b.data()).rhs = i(3);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.display(), "[1, x ] + (2)");
  a = b;
  EXPECT_EQ(a, b);
}

TEST(Tree, VeryDeepTreesAreFreedWithoutRecursion) {
  // Chains of every kind of link; a recursive teardown would overflow the stack.
  constexpr int kLevels = 300'000;
  Expr bracketed = i(0), unop = i(0), binop = i(0), list = i(0);
  // Each round moves the previous tree into a new node, so every chain grows one level per round
  // without copying; binop grows down its left side with i(k) on the right.
  for (int k = 0; k < kLevels; ++k) {
    bracketed = Expr::Bracketed{std::move(bracketed)};
    unop = Expr::UnOp{std::move(unop), ArithOp::Neg};
    binop = Expr::BinOp{std::move(binop), ArithOp::Add, i(k)};
    std::vector<Expr> one;
    one.push_back(std::move(list));
    list = Expr::List{std::move(one)};
  }
  // moved takes over the list chain and, like the other three chains, is torn down when the test
  // ends; reaching SUCCEED means no teardown overflowed the stack.
  Expr moved = std::move(list);
  list = i(1);  // assignment frees the old tree the same way
  SUCCEED();
}

}  // namespace
}  // namespace va
