// Parsing: texts to trees (shown in the diagnostic form), their canonical
// texts, the canonical texts read back, and the exact error reports.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/src/expr/expr.hpp"

namespace va {
namespace {

// One row of the ParsesTo tables: the input, the expected tree in debug() form, and the expected
// display() output. A null canonical means the input is already canonical, which the test resolves
// by comparing against text itself.
struct ParseCase {
  // Passed to Expr::parse unchanged, so it may hold surrounding whitespace, tabs, CR/LF or raw
  // UTF-8 bytes, as the Whitespace and Literals rows do.
  const char* text;
  const char* tree;       // diagnostic form of the expected tree
  const char* canonical;  // nullptr: same as `text`
};

// Stateless parameterized fixture. Each INSTANTIATE_TEST_SUITE_P below adds one named group of
// ParseCase rows, and the single test body runs over all of them.
class ParsesTo : public ::testing::TestWithParam<ParseCase> {};

// The checks run in order: tree, canonical text, then a read-back of that canonical text. The
// read-back is what catches display() producing text the grammar reads differently, such as "[x]",
// where the "]" would join the identifier.
TEST_P(ParsesTo, TreeCanonicalTextAndReadBack) {
  const ParseCase& c = GetParam();
  auto parsed = Expr::parse(c.text);
  // Stops this row on failure, so the dereferences below never touch an error value. The message
  // shows the input and the full error report.
  ASSERT_TRUE(parsed.has_value()) << c.text << "\n" << parsed.error().display();
  // debug() is the structural form, so precedence and grouping are checked here rather than
  // through the spaced canonical text.
  EXPECT_EQ(parsed->debug(), c.tree) << c.text;
  std::string canonical = parsed->display();
  // For "1.50" the expected output is "1.5". For "7" canonical is null, so "7" itself must come
  // back.
  EXPECT_EQ(canonical, c.canonical ? c.canonical : c.text);
  // Reparses the canonical text, not the original, so the round trip starts from the normalized
  // form.
  auto again = Expr::parse(canonical);
  ASSERT_TRUE(again.has_value()) << canonical << "\n" << again.error().display();
  // Whole-number floats come back as integers; everything else unchanged.
  if (parsed->kind() != Expr::Kind::Float || parsed->display().find('.') != std::string::npos) {
    // Skipped only for a Float root displayed without a '.'. For example, "12345678901234567.5"
    // displays as "12345678901234568" and reads back as an Int. Every other root must compare
    // equal to the first parse.
    EXPECT_EQ(*again, *parsed) << canonical;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Literals, ParsesTo, ::testing::Values(
    ParseCase{"0", "Int(0)", nullptr},
    ParseCase{"7", "Int(7)", nullptr},
    ParseCase{"9223372036854775807", "Int(9223372036854775807)", nullptr},
    ParseCase{"1.5", "Float(1.5)", nullptr},
    ParseCase{"1.50", "Float(1.5)", "1.5"},
    ParseCase{"007.5", "Float(7.5)", "7.5"},
    ParseCase{"0.0000001", "Float(1e-7)", nullptr},
    ParseCase{"12345678901234567.5", "Float(1.2345678901234568e16)", "12345678901234568"},
    ParseCase{"\"a b\"", "String(\"a b\")", nullptr},
    ParseCase{"\"  a b  \"", "String(\"a b\")", "\"a b\""},
    ParseCase{"\"   \"", "String(\"\")", "\"\""},
    ParseCase{"\"a\\b\"", "String(\"a\\\\b\")", nullptr},
    ParseCase{"\"line\none\"", "String(\"line\\none\")", nullptr},
    ParseCase{"\"a\t\r\n b\"", "String(\"a\\t\\r\\n b\")", nullptr},
    ParseCase{"\"caf\xc3\xa9\"", "String(\"caf\xc3\xa9\")", nullptr},
    ParseCase{"true", "Boolean(true)", nullptr},
    ParseCase{"false", "Boolean(false)", nullptr},
    ParseCase{"{@item:42}", "ItemRef(42)", nullptr},
    ParseCase{"{@item:5 }", "ItemRef(5)", "{@item:5}"},
    ParseCase{"{@item: 5}", "ItemRef(5)", "{@item:5}"},
    ParseCase{"{@item:0}", "ItemRef(0)", nullptr},
    ParseCase{"#7", "Hashnum(7)", nullptr},
    ParseCase{"#12", "Hashnum(12)", nullptr},
    ParseCase{"# 12", "Hashnum(12)", "#12"},
    ParseCase{"#18446744073709551615", "Hashnum(18446744073709551615)", nullptr},
    ParseCase{"{x}", "Var(\"x\")", nullptr},
    ParseCase{"{ x }", "Var(\"x\")", "{x}"},
    ParseCase{"{a.b}", "Var(\"a.b\")", nullptr},
    ParseCase{"{nothing}", "Var(\"nothing\")", nullptr},
    ParseCase{"[]", "List([])", nullptr},
    ParseCase{"[ ]", "List([])", "[]"},
    ParseCase{"[1,2]", "List([Int(1), Int(2)])", "[1, 2]"},
    ParseCase{"[1, [2, 3]]", "List([Int(1), List([Int(2), Int(3)])])", nullptr}));

// Texts that come out as names. After its first character an identifier may contain '/', '.', '[',
// ']', '$' and digits, so "x/2" and "x[0]" are single names. Keywords match only in their
// lowercase spelling, so "AND" and "TRUE" are names. "#abc" is a name because a hash number needs
// a digit after '#', and an identifier may start with '#'.
INSTANTIATE_TEST_SUITE_P(Identifiers, ParsesTo, ::testing::Values(
    ParseCase{"x/2", "Ident(\"x/2\")", nullptr},
    ParseCase{"a/b", "Ident(\"a/b\")", nullptr},
    ParseCase{"a.b", "Ident(\"a.b\")", nullptr},
    ParseCase{"x[0]", "Ident(\"x[0]\")", nullptr},
    ParseCase{"$host", "Ident(\"$host\")", nullptr},
    ParseCase{"#abc", "Ident(\"#abc\")", nullptr},
    ParseCase{"_", "Ident(\"_\")", nullptr},
    ParseCase{"android", "Ident(\"android\")", nullptr},
    ParseCase{"truth", "Ident(\"truth\")", nullptr},
    ParseCase{"AND", "Ident(\"AND\")", nullptr},
    ParseCase{"TRUE", "Ident(\"TRUE\")", nullptr},
    ParseCase{"Not", "Ident(\"Not\")", nullptr},
    ParseCase{"inf", "Ident(\"inf\")", nullptr},
    // "]" belongs to identifiers, so a list ending in one keeps a space before
    // its closing bracket; otherwise the text would not read back.
    ParseCase{"[1, x ]", "List([Int(1), Ident(\"x\")])", nullptr},
    ParseCase{"[x ]", "List([Ident(\"x\")])", nullptr},
    ParseCase{"[1, 2 + x ]", "List([Int(1), BinOp { lhs: Int(2), op: Add, rhs: Ident(\"x\") }])", nullptr},
    ParseCase{"[not x ]", "List([UnOp { value: Ident(\"x\"), op: Not }])", nullptr},
    ParseCase{"[[x ]]", "List([List([Ident(\"x\")])])", nullptr},
    ParseCase{"[x, 1]", "List([Ident(\"x\"), Int(1)])", nullptr},
    ParseCase{"[a[0] ]", "List([Ident(\"a[0]\")])", nullptr},
    ParseCase{"[x] ]", "List([Ident(\"x]\")])", nullptr},
    ParseCase{"[#5]", "List([Hashnum(5)])", nullptr},
    ParseCase{"[true]", "List([Boolean(true)])", nullptr}));

// The trees fix precedence and grouping: * over +, left grouping for - and / and for chained
// comparisons, and prefix operators binding tighter than comparisons ("not a = b" is (not a) = b).
// Keywords are matched as literal text with no word boundary, so "notify" is not + ify and "x
// andy" is x and y. The canonical form puts a space around every operator, unary ones included:
// "-5" becomes "- 5" and "1--2" becomes "1 - - 2".
INSTANTIATE_TEST_SUITE_P(Operators, ParsesTo, ::testing::Values(
    ParseCase{"1 + 2 * 3", "BinOp { lhs: Int(1), op: Add, rhs: BinOp { lhs: Int(2), op: Mult, rhs: Int(3) } }", nullptr},
    ParseCase{"(1 + 2) * 3", "BinOp { lhs: Bracketed(BinOp { lhs: Int(1), op: Add, rhs: Int(2) }), op: Mult, rhs: Int(3) }", nullptr},
    ParseCase{"1 - 2 - 3", "BinOp { lhs: BinOp { lhs: Int(1), op: Sub, rhs: Int(2) }, op: Sub, rhs: Int(3) }", nullptr},
    ParseCase{"8 / 4 / 2", "BinOp { lhs: BinOp { lhs: Int(8), op: Div, rhs: Int(4) }, op: Div, rhs: Int(2) }", nullptr},
    ParseCase{"10/2", "BinOp { lhs: Int(10), op: Div, rhs: Int(2) }", "10 / 2"},
    ParseCase{"1-2", "BinOp { lhs: Int(1), op: Sub, rhs: Int(2) }", "1 - 2"},
    ParseCase{"1--2", "BinOp { lhs: Int(1), op: Sub, rhs: UnOp { value: Int(2), op: Neg } }", "1 - - 2"},
    ParseCase{"a = b = c", "ComparisonOp { lhs: ComparisonOp { lhs: Ident(\"a\"), op: Eq, rhs: Ident(\"b\") }, op: Eq, rhs: Ident(\"c\") }", nullptr},
    ParseCase{"1 < 2 < 3", "ComparisonOp { lhs: ComparisonOp { lhs: Int(1), op: Lt, rhs: Int(2) }, op: Lt, rhs: Int(3) }", nullptr},
    ParseCase{"a<>b", "ComparisonOp { lhs: Ident(\"a\"), op: NotEq, rhs: Ident(\"b\") }", "a <> b"},
    ParseCase{"a<=b", "ComparisonOp { lhs: Ident(\"a\"), op: LtEq, rhs: Ident(\"b\") }", "a <= b"},
    ParseCase{"a>=b", "ComparisonOp { lhs: Ident(\"a\"), op: GtEq, rhs: Ident(\"b\") }", "a >= b"},
    ParseCase{"a>b", "ComparisonOp { lhs: Ident(\"a\"), op: Gt, rhs: Ident(\"b\") }", "a > b"},
    ParseCase{"1 + 2 > 3 * 4", "ComparisonOp { lhs: BinOp { lhs: Int(1), op: Add, rhs: Int(2) }, op: Gt, rhs: BinOp { lhs: Int(3), op: Mult, rhs: Int(4) } }", nullptr},
    ParseCase{"a or b and c", "LogicalOp { lhs: LogicalOp { lhs: Ident(\"a\"), op: Or, rhs: Ident(\"b\") }, op: And, rhs: Ident(\"c\") }", nullptr},
    ParseCase{"a and b or c", "LogicalOp { lhs: Ident(\"a\"), op: And, rhs: LogicalOp { lhs: Ident(\"b\"), op: Or, rhs: Ident(\"c\") } }", nullptr},
    ParseCase{"a = 1 or b", "LogicalOp { lhs: ComparisonOp { lhs: Ident(\"a\"), op: Eq, rhs: Int(1) }, op: Or, rhs: Ident(\"b\") }", nullptr},
    ParseCase{"x andy", "LogicalOp { lhs: Ident(\"x\"), op: And, rhs: Ident(\"y\") }", "x and y"},
    ParseCase{"-5", "UnOp { value: Int(5), op: Neg }", "- 5"},
    ParseCase{"- - 5", "UnOp { value: UnOp { value: Int(5), op: Neg }, op: Neg }", nullptr},
    ParseCase{"-2 * 3", "BinOp { lhs: UnOp { value: Int(2), op: Neg }, op: Mult, rhs: Int(3) }", "- 2 * 3"},
    ParseCase{"not x", "UnOp { value: Ident(\"x\"), op: Not }", nullptr},
    ParseCase{"not a = b", "ComparisonOp { lhs: UnOp { value: Ident(\"a\"), op: Not }, op: Eq, rhs: Ident(\"b\") }", nullptr},
    ParseCase{"not a and b", "LogicalOp { lhs: UnOp { value: Ident(\"a\"), op: Not }, op: And, rhs: Ident(\"b\") }", nullptr},
    ParseCase{"- not x", "UnOp { value: UnOp { value: Ident(\"x\"), op: Not }, op: Neg }", nullptr},
    ParseCase{"not -x", "UnOp { value: UnOp { value: Ident(\"x\"), op: Neg }, op: Not }", "not - x"},
    ParseCase{"notify", "UnOp { value: Ident(\"ify\"), op: Not }", "not ify"},
    ParseCase{"nothing", "UnOp { value: Ident(\"hing\"), op: Not }", "not hing"},
    ParseCase{"not(x)", "UnOp { value: Bracketed(Ident(\"x\")), op: Not }", "not (x)"},
    ParseCase{"#5 + 1", "BinOp { lhs: Hashnum(5), op: Add, rhs: Int(1) }", nullptr},
    ParseCase{"((1))", "Bracketed(Bracketed(Int(1)))", nullptr}));

// Function names map to fixed kinds (countpct is CountPercent). Arguments may be any expression,
// nested lists included, and the canonical form joins them with ", " and drops the spaces inside
// empty parentheses.
INSTANTIATE_TEST_SUITE_P(Calls, ParsesTo, ::testing::Values(
    ParseCase{"count()", "FuncCall { func: Count, args: [] }", nullptr},
    ParseCase{"count ( )", "FuncCall { func: Count, args: [] }", "count()"},
    ParseCase{"count(1, 2)", "FuncCall { func: Count, args: [Int(1), Int(2)] }", nullptr},
    ParseCase{"countpct(x)", "FuncCall { func: CountPercent, args: [Ident(\"x\")] }", nullptr},
    ParseCase{"listlen([1,[2]],x)", "FuncCall { func: ListLen, args: [List([Int(1), List([Int(2)])]), Ident(\"x\")] }", "listlen([1, [2]], x)"},
    ParseCase{"last({@item:3}) > 5 and iserror({@item:4}) = false",
              "LogicalOp { lhs: ComparisonOp { lhs: FuncCall { func: Last, args: [ItemRef(3)] }, op: Gt, rhs: Int(5) }, op: And, rhs: ComparisonOp { lhs: FuncCall { func: IsError, args: [ItemRef(4)] }, op: Eq, rhs: Boolean(false) } }",
              nullptr}));

// Space, tab, CR and LF are skipped between tokens and never survive into the canonical text:
// "\t1\r\n+\r2\n" becomes "1 + 2".
INSTANTIATE_TEST_SUITE_P(Whitespace, ParsesTo, ::testing::Values(
    ParseCase{"  1  ", "Int(1)", "1"},
    ParseCase{"\t1\r\n+\r2\n", "BinOp { lhs: Int(1), op: Add, rhs: Int(2) }", "1 + 2"},
    ParseCase{"count(\n1 ,\t2\n)", "FuncCall { func: Count, args: [Int(1), Int(2)] }", "count(1, 2)"},
    ParseCase{"[ 1 , 2 ]", "List([Int(1), Int(2)])", "[1, 2]"},
    ParseCase{"( 1 )", "Bracketed(Int(1))", "(1)"}));
// clang-format on

TEST(Parse, WholeNumberFloatReadsBackAsInteger) {
  // "1.0" matches the float alternative before the integer one, so it parses as a Float.
  auto f = Expr::parse("1.0");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Expr(Expr::Float{1.0}));
  // display() drops a zero fraction, which is why ParsesTo skips the equality check for such
  // roots.
  EXPECT_EQ(f->display(), "1");
  // The canonical "1" reads back as Int 1, not Float 1.0, so this round trip changes the node
  // kind.
  EXPECT_EQ(*Expr::parse(f->display()), Expr(Expr::Int{1}));
}

// Float literals become the nearest double, including overflow to infinity and underflow into
// subnormals or to zero.
TEST(Parse, FloatLiteralsReadAsNearestDouble) {
  struct Case {
    std::string text;
    double value;
  };
  // The last three rows build long texts. Four hundred nines before ".5" exceed the double range
  // and give infinity. A 1 at the 401st decimal place rounds to 0.0. A 1 at the 320th place is
  // 1e-320, below the smallest normal double, so it survives as a subnormal.
  const Case cases[] = {
      {"0.1", 0.1},
      {"123456789.123456789", 123456789.123456789},
      {std::string(400, '9') + ".5", std::numeric_limits<double>::infinity()},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0." + std::string(319, '0') + "1", 1e-320},
  };
  for (const auto& c : cases) {
    auto e = Expr::parse(c.text);
    ASSERT_TRUE(e) << c.text;
    // The kind is asserted first so that get<Expr::Float>() is only used on a Float node.
    ASSERT_EQ(e->kind(), Expr::Kind::Float) << c.text;
    // Exact equality is intended, since both sides are the nearest double to the same decimal.
    EXPECT_EQ(e->get<Expr::Float>()->value, c.value) << c.text;
  }
  // A literal too large for a double is infinity, written inf, read back as
  // the identifier inf.
  auto big = Expr::parse(std::string(400, '9') + ".5");
  // Infinity is written as the bare word inf.
  EXPECT_EQ(big->display(), "inf");
  // inf has no reserved meaning in the grammar, so it reads back as an identifier and the number
  // is lost.
  EXPECT_EQ(*Expr::parse(big->display()), Expr(Expr::Ident{"inf"}));
}

// Unknown names fail with the UnknownFunction kind rather than Parse. The report is just the name
// as written, with its case kept, even when the call sits inside a known call or a list.
TEST(Parse, UnknownFunctionsNameTheTextAsWritten) {
  struct Case {
    const char* text;
    const char* name;
  };
  // Matching is exact, so "Count" and "COUNT" differ from "count", and "countpercent" is not
  // accepted in place of countpct.
  const Case cases[] = {{"Count(1)", "Count"},   {"foo(1)", "foo"},
                        {"COUNT()", "COUNT"},    {"countpercent()", "countpercent"},
                        {"count(foo())", "foo"}, {"[1, bar(2)]", "bar"}};
  for (const auto& c : cases) {
    auto e = Expr::parse(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().kind(), ExprError::Kind::UnknownFunction) << c.text;
    // Unlike Parse errors, this report carries no position block.
    EXPECT_EQ(e.error().display(), std::string("Unknown function: ") + c.name);
  }
}

// One row of FailsWith: the input and the whole expected display() text of the error, position
// block included.
struct ErrorCase {
  const char* text;
  const char* report;  // the full display text
};

class FailsWith : public ::testing::TestWithParam<ErrorCase> {};

// Every row must fail with the Parse kind and reproduce the report byte for byte, caret line
// included.
TEST_P(FailsWith, ExactReport) {
  const ErrorCase& c = GetParam();
  auto e = Expr::parse(c.text);
  // gtest evaluates the streamed message only when the assertion fails, so e->debug() is reached
  // only when e holds a value.
  ASSERT_FALSE(e.has_value()) << c.text << " parsed as " << e->debug();
  EXPECT_EQ(e.error().kind(), ExprError::Kind::Parse);
  EXPECT_EQ(e.error().display(), c.report) << c.text;
}

// Rule names expected after a complete operand: the postfix operator, the infix operators in the
// grammar's order, then end of input. String-literal concatenation splices this into each report.
// Inside an open bracket the "(1" row spells its own list, which lacks EOI.
#define OPS "fac, add, sub, mul, div, pow, eq, neq, gteq, lteq, gt, lt, and, or, or EOI"
// Rule names expected where an operand must start: the prefix operators and the primary
// alternatives whose failures were recorded at that spot. Each report gives " --> line:col", a '|'
// gutter as wide as the line number's digits, the source line, a caret under the column, and the
// "= expected" list.
#define OPERAND "neg, not, float, int, true_lit, false_lit, ident, variable, or bracketexpr"

// clang-format off
INSTANTIATE_TEST_SUITE_P(Grammar, FailsWith, ::testing::Values(
    ErrorCase{"", "Expression parse error:  --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected expr"},
    ErrorCase{"   ", "Expression parse error:  --> 1:4\n  |\n1 |    \n  |    ^---\n  |\n  = expected expr"},
    ErrorCase{"1 2", "Expression parse error:  --> 1:3\n  |\n1 | 1 2\n  |   ^---\n  |\n  = expected " OPS},
    ErrorCase{"1 +", "Expression parse error:  --> 1:4\n  |\n1 | 1 +\n  |    ^---\n  |\n  = expected " OPERAND},
    ErrorCase{"not", "Expression parse error:  --> 1:4\n  |\n1 | not\n  |    ^---\n  |\n  = expected " OPERAND},
    ErrorCase{"a < > b", "Expression parse error:  --> 1:5\n  |\n1 | a < > b\n  |     ^---\n  |\n  = expected " OPERAND},
    ErrorCase{"a > = b", "Expression parse error:  --> 1:5\n  |\n1 | a > = b\n  |     ^---\n  |\n  = expected " OPERAND},
    ErrorCase{"trueish", "Expression parse error:  --> 1:5\n  |\n1 | trueish\n  |     ^---\n  |\n  = expected " OPS},
    ErrorCase{"false_x", "Expression parse error:  --> 1:6\n  |\n1 | false_x\n  |      ^---\n  |\n  = expected " OPS},
    ErrorCase{"true(1)", "Expression parse error:  --> 1:5\n  |\n1 | true(1)\n  |     ^---\n  |\n  = expected " OPS},
    ErrorCase{"05", "Expression parse error:  --> 1:2\n  |\n1 | 05\n  |  ^---\n  |\n  = expected " OPS},
    ErrorCase{"00", "Expression parse error:  --> 1:2\n  |\n1 | 00\n  |  ^---\n  |\n  = expected " OPS},
    ErrorCase{"1.", "Expression parse error:  --> 1:2\n  |\n1 | 1.\n  |  ^---\n  |\n  = expected " OPS},
    ErrorCase{".5", "Expression parse error:  --> 1:1\n  |\n1 | .5\n  | ^---\n  |\n  = expected expr"},
    ErrorCase{"1.5.2", "Expression parse error:  --> 1:4\n  |\n1 | 1.5.2\n  |    ^---\n  |\n  = expected " OPS},
    ErrorCase{"[1,]", "Expression parse error:  --> 1:4\n  |\n1 | [1,]\n  |    ^---\n  |\n  = expected expr"},
    ErrorCase{"[,1]", "Expression parse error:  --> 1:2\n  |\n1 | [,1]\n  |  ^---\n  |\n  = expected expr"},
    ErrorCase{"(1", "Expression parse error:  --> 1:3\n  |\n1 | (1\n  |   ^---\n  |\n  = expected " "fac, add, sub, mul, div, pow, eq, neq, gteq, lteq, gt, lt, and, or or"},
    ErrorCase{"\"abc", "Expression parse error:  --> 1:1\n  |\n1 | \"abc\n  | ^---\n  |\n  = expected expr"},
    ErrorCase{"{@item:1 2}", "Expression parse error:  --> 1:2\n  |\n1 | {@item:1 2}\n  |  ^---\n  |\n  = expected ident"},
    ErrorCase{"{@item:-1}", "Expression parse error:  --> 1:8\n  |\n1 | {@item:-1}\n  |        ^---\n  |\n  = expected itemid"},
    ErrorCase{"#1 2", "Expression parse error:  --> 1:4\n  |\n1 | #1 2\n  |    ^---\n  |\n  = expected " OPS},
    ErrorCase{"{1x}", "Expression parse error:  --> 1:2\n  |\n1 | {1x}\n  |  ^---\n  |\n  = expected ident"},
    ErrorCase{"{a^1}", "Expression parse error:  --> 1:1\n  |\n1 | {a^1}\n  | ^---\n  |\n  = expected expr"},
    ErrorCase{"1 \xe2\x80\x83+ 2", "Expression parse error:  --> 1:3\n  |\n1 | 1 \xe2\x80\x83+ 2\n  |   ^---\n  |\n  = expected " OPS},
    // Columns count characters, and a TAB in the line stays a TAB under it.
    ErrorCase{"\"\xc3\xa9\"\t@", "Expression parse error:  --> 1:5\n  |\n1 | \"\xc3\xa9\"\t@\n  |    \t^---\n  |\n  = expected " OPS},
    // Line numbers: the margin grows with the number's digits.
    ErrorCase{"1 +\n\n\n\n\n\n\n\n\n\n@", "Expression parse error:   --> 11:1\n   |\n11 | @\n   | ^---\n   |\n   = expected " OPERAND},
    ErrorCase{"1 +\r\n@", "Expression parse error:  --> 2:1\n  |\n2 | @\n  | ^---\n  |\n  = expected " OPERAND}));

// Failures that arise after the grammar matched, while building the tree. They cover integers and
// item ids past the signed 64-bit maximum, hash numbers past the unsigned 64-bit maximum, and the
// ^ and ! operators, which the grammar accepts but the builder refuses. The caret points at the
// offending token: in "#18446744073709551616" that is column 2, the digits after '#'. The
// commented rows fix which of two errors is reported.
INSTANTIATE_TEST_SUITE_P(Build, FailsWith, ::testing::Values(
    ErrorCase{"9223372036854775808", "Expression parse error:  --> 1:1\n  |\n1 | 9223372036854775808\n  | ^---\n  |\n  = number too large to fit in target type"},
    ErrorCase{"{@item:9223372036854775808}", "Expression parse error:  --> 1:8\n  |\n1 | {@item:9223372036854775808}\n  |        ^---\n  |\n  = number too large to fit in target type"},
    ErrorCase{"#18446744073709551616", "Expression parse error:  --> 1:2\n  |\n1 | #18446744073709551616\n  |  ^---\n  |\n  = number too large to fit in target type"},
    ErrorCase{"2 ^ 3", "Expression parse error:  --> 1:3\n  |\n1 | 2 ^ 3\n  |   ^---\n  |\n  = internal error: entered unreachable code"},
    ErrorCase{"5!", "Expression parse error:  --> 1:2\n  |\n1 | 5!\n  |  ^---\n  |\n  = the operator ! is not supported"},
    // The right operand's number error wins over the unsupported operator.
    ErrorCase{"2 ^ 99999999999999999999", "Expression parse error:  --> 1:5\n  |\n1 | 2 ^ 99999999999999999999\n  |     ^---\n  |\n  = number too large to fit in target type"},
    // Of two failing operands the left one's error wins.
    ErrorCase{"99999999999999999999 + 88888888888888888888", "Expression parse error:  --> 1:1\n  |\n1 | 99999999999999999999 + 88888888888888888888\n  | ^---\n  |\n  = number too large to fit in target type"},
    // An argument's error takes precedence over the unknown function name.
    ErrorCase{"foo(99999999999999999999)", "Expression parse error:  --> 1:5\n  |\n1 | foo(99999999999999999999)\n  |     ^---\n  |\n  = number too large to fit in target type"},
    ErrorCase{"-(2 ^ 3)", "Expression parse error:  --> 1:5\n  |\n1 | -(2 ^ 3)\n  |     ^---\n  |\n  = internal error: entered unreachable code"}));
// clang-format on

TEST(Parse, IsPureAndThreadSafe) {
  // Same text, same result, from many threads at once.
  const std::string text = "last({@item:3}) > 5 and count([1, 2, x ]) <> 2";
  // Computed once on the main thread before any worker starts, so every thread compares against
  // the same string.
  const std::string expected = Expr::parse(text)->display();
  std::vector<std::thread> threads;
  // Atomic because all four workers may increment it at the same time.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Captures by reference. text, expected and mismatches stay alive because every thread is
    // joined below before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto e = Expr::parse(text);
        // A failed parse counts as a mismatch too, so an intermittent error cannot pass unnoticed.
        if (!e || e->display() != expected) ++mismatches;
      }
    });
  }
  // Every thread is joined before the counter is read, so all 2000 parses (4 threads of 500) are
  // counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace va
