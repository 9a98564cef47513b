// Second stage of Expr::parse: precedence climbing over the matched nodes.
//
// Every build step yields a tree or an error, and errors travel upwards
// instead of stopping the pass: of two failed operands the left one's error
// wins, and an operator that cannot be built reports only when both its
// operands were fine.
#include <charconv>
#include <cmath>
#include <limits>

#include "core/src/expr/expr.hpp"
#include "core/src/expr/grammar.hpp"

namespace va {

namespace {

using expr_grammar::Node;
using expr_grammar::Rule;

constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kUnreachable = "internal error: entered unreachable code";
constexpr std::string_view kFactorial = "the operator ! is not supported";

// Height is carried with every built tree so that `checked` can refuse any node that would make
// the tree deeper than Expr::kMaxDepth; a leaf counts 1 and each new node adds one to its tallest
// child.
struct Built {
  Expr expr;
  std::size_t height;  // levels of the tree, a leaf counts 1
};
using Result = std::expected<Built, ExprError>;

// None marks every rule that is not an operator, so the operator loop in `climb` stops at
// operands.
enum class OpKind { Prefix, Infix, InfixRight, Postfix, None };

struct OpInfo {
  OpKind kind;
  int power;
};

// Binding powers for precedence climbing: higher binds tighter. For "1 + 2 * 3", `+` (50) is taken
// at level 0, its right side is climbed with minimum 50, and there `*` (60) still passes, so the
// result is 1 + (2 * 3).
OpInfo op_info(Rule r) {
  switch (r) {
    case Rule::and_: return {OpKind::Infix, 20};
    case Rule::or_: return {OpKind::Infix, 30};
    case Rule::eq:
    case Rule::neq:
    case Rule::gt:
    case Rule::gteq:
    case Rule::lt:
    case Rule::lteq: return {OpKind::Infix, 40};
    case Rule::add:
    case Rule::sub: return {OpKind::Infix, 50};
    case Rule::mul:
    case Rule::div: return {OpKind::Infix, 60};
    // Its right side is climbed with power 59, so a following `^` joins the right operand;
    // `combine` turns any built pow into the kUnreachable error.
    case Rule::pow: return {OpKind::InfixRight, 60};
    case Rule::fac: return {OpKind::Postfix, 70};
    // Prefix operands are climbed with power minus one, so "not a and b" stops at `and` (20 <= 79)
    // and gives (not a) and b, and "-a * b" gives (-a) * b.
    case Rule::not_: return {OpKind::Prefix, 80};
    case Rule::neg: return {OpKind::Prefix, 90};
    default: return {OpKind::None, 0};
  }
}

class Builder {
 public:
  // Keeps a reference to the node list, which must outlive the builder.
  Builder(std::string_view input, const std::vector<Node>& nodes) : in_(input), nodes_(nodes) {}

  // Collects the direct children of the expr node at `index`: prefixes, operands and infix or
  // postfix operators, flattened in input order. For "-1 + 2" they are neg, int, add, int.
  Result build_expr(std::size_t index, std::size_t level) {
    std::vector<std::size_t> children;
    // Hopping by `after` skips each child's descendants, so nested calls, lists and brackets count
    // as one operand.
    for (std::size_t c = index + 1; c < nodes_[index].after; c = nodes_[c].after) children.push_back(c);
    std::size_t cursor = 0;
    return climb(children, cursor, 0, level);
  }

 private:
  std::string_view text(const Node& n) const { return in_.substr(n.start, n.end - n.start); }

  ExprError error_at(std::size_t pos, std::string_view message) const {
    return ExprError::parse(GrammarError::custom(in_, pos, std::string(message)));
  }

  // Error paths and node construction live in functions of their own (not
  // inlined), so the frames that recurse once per nesting level stay small.
  [[gnu::noinline]] Result fail_at(std::size_t pos, std::string_view message) const {
    return std::unexpected(error_at(pos, message));
  }

  // The tree under a new node must stay within the depth limit.
  Result checked(Expr e, std::size_t height, std::size_t pos) const {
    // `pos` is the start of the operator or bracket that would exceed the limit; it becomes the
    // error's position.
    if (height > Expr::kMaxDepth) return fail_at(pos, expr_grammar::kTooDeepMessage);
    return Built{std::move(e), height};
  }

  // Turns `operand` into its UnOp (or keeps its error).
  [[gnu::noinline]] void make_unop(const Node& op, Result& operand) const {
    // A failed operand keeps its own error; the operator adds none.
    if (!operand) return;
    ArithOp arith = op.rule == Rule::neg ? ArithOp::Neg : ArithOp::Not;
    std::size_t h = operand->height + 1;
    operand = checked(Expr::UnOp{std::move(operand->expr), arith}, h, op.start);
  }

  // `cursor` is shared with every recursive call and advances past what each consumes; `min_power`
  // is the power an operator must exceed to be taken at this level.
  Result climb(const std::vector<std::size_t>& children, std::size_t& cursor, int min_power,
               std::size_t level) {
    // Each nested climb raises `level`, so a long chain of operators is refused here before the
    // recursion grows past the depth limit.
    if (level > Expr::kMaxDepth)
      return fail_at(nodes_[children[cursor]].start, expr_grammar::kTooDeepMessage);
    const Node& first = nodes_[children[cursor++]];
    OpInfo first_info = op_info(first.rule);
    // A leading prefix binds only what is stronger than itself; anything else starts with an
    // operand.
    Result lhs = first_info.kind == OpKind::Prefix ? climb(children, cursor, first_info.power - 1, level + 1)
                                                   : build_operand(children[cursor - 1], level);
    if (first_info.kind == OpKind::Prefix) make_unop(first, lhs);

    while (cursor < children.size()) {
      const Node& op = nodes_[children[cursor]];
      OpInfo info = op_info(op.rule);
      if (info.kind != OpKind::Infix && info.kind != OpKind::InfixRight && info.kind != OpKind::Postfix)
        break;
      // Equal power also stops, which makes infix operators left-associative: in "a - b - c" the
      // inner climb (minimum 50) meets `-` (50) and returns, giving (a - b) - c.
      if (info.power <= min_power) break;
      ++cursor;
      if (info.kind == OpKind::Postfix) {
        // The factorial error replaces only a good left side, so an earlier error still wins.
        if (lhs) lhs = fail_at(op.start, kFactorial);
        continue;
      }
      int rhs_power = info.kind == OpKind::InfixRight ? info.power - 1 : info.power;
      if (cursor >= children.size()) break;  // the grammar never ends on an operator
      // The right side is always climbed, even after a failed left side, so every child is
      // consumed and the loop stays in step.
      Result rhs = climb(children, cursor, rhs_power, level + 1);
      combine(op, info.kind, lhs, rhs);
    }
    return lhs;
  }

  // Combines into `lhs`. Of two failed operands the left one's error wins;
  // the operator reports its own error only when both operands were fine.
  [[gnu::noinline]] void combine(const Node& op, OpKind kind, Result& lhs, Result& rhs) const {
    // Errors travel in order: left first, then right, then the operator's own.
    if (!lhs) return;
    if (!rhs) {
      lhs = std::move(rhs);
      return;
    }
    if (kind == OpKind::InfixRight) {
      lhs = fail_at(op.start, kUnreachable);
      return;
    }
    // The new node sits one level above its taller operand.
    std::size_t h = std::max(lhs->height, rhs->height) + 1;
    Expr a = std::move(lhs->expr);
    Expr b = std::move(rhs->expr);
    Expr e;
    switch (op.rule) {
      case Rule::and_: e = Expr::LogicalOp{std::move(a), LogicOp::And, std::move(b)}; break;
      case Rule::or_: e = Expr::LogicalOp{std::move(a), LogicOp::Or, std::move(b)}; break;
      case Rule::eq: e = Expr::ComparisonOp{std::move(a), CompareOp::Eq, std::move(b)}; break;
      case Rule::neq: e = Expr::ComparisonOp{std::move(a), CompareOp::NotEq, std::move(b)}; break;
      case Rule::gt: e = Expr::ComparisonOp{std::move(a), CompareOp::Gt, std::move(b)}; break;
      case Rule::gteq: e = Expr::ComparisonOp{std::move(a), CompareOp::GtEq, std::move(b)}; break;
      case Rule::lt: e = Expr::ComparisonOp{std::move(a), CompareOp::Lt, std::move(b)}; break;
      case Rule::lteq: e = Expr::ComparisonOp{std::move(a), CompareOp::LtEq, std::move(b)}; break;
      case Rule::add: e = Expr::BinOp{std::move(a), ArithOp::Add, std::move(b)}; break;
      case Rule::sub: e = Expr::BinOp{std::move(a), ArithOp::Sub, std::move(b)}; break;
      case Rule::mul: e = Expr::BinOp{std::move(a), ArithOp::Mult, std::move(b)}; break;
      case Rule::div: e = Expr::BinOp{std::move(a), ArithOp::Div, std::move(b)}; break;
      default: lhs = fail_at(op.start, kUnreachable); return;
    }
    lhs = checked(std::move(e), h, op.start);
  }

  template <typename T>
  std::expected<T, ExprError> read_number(const Node& n) const {
    std::string_view t = text(n);
    T v{};
    // The whole text must be consumed; an int beyond int64 (or a hashnum beyond uint64) sets
    // result_out_of_range and becomes kTooLarge.
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
      return std::unexpected(error_at(n.start, kTooLarge));
    }
    return v;
  }

  // Nearest double; beyond the largest finite one it is +infinity, below the
  // smallest denormal it is zero.
  double read_float(const Node& n) const {
    std::string_view t = text(n);
    double v = 0.0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // The grammar's floats are only digits.digits, so out of range means overflow when the whole
    // part has a nonzero digit, as in a 400-digit "9...9.0", and underflow otherwise, as in
    // "0.0...01" with hundreds of zeros; "000.5" counts as a zero whole part.
    if (res.ec == std::errc::result_out_of_range) {
      auto dot = t.find('.');
      bool whole_part_nonzero = t.substr(0, dot).find_first_not_of('0') != std::string_view::npos;
      return whole_part_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return v;
  }

  // Builds the element trees of a list or the arguments of a call, in order,
  // into `out`; the first failure ends the build. Gives the tallest height.
  std::expected<std::size_t, ExprError> build_children(std::size_t first, std::size_t end, std::size_t level,
                                                       std::vector<Expr>& out) {
    std::size_t height = 0;
    // List elements are silent rules, so their children are expr nodes directly; a call's
    // arguments come wrapped in one func_arg node each.
    for (std::size_t c = first; c < end; c = nodes_[c].after) {
      std::size_t expr_index = c;
      if (nodes_[c].rule == Rule::func_arg) expr_index = c + 1;  // func_arg holds one expr
      // Elements are one level below their list or call.
      Result r = build_expr(expr_index, level + 1);
      if (!r) return std::unexpected(std::move(r.error()));
      height = std::max(height, r->height);
      out.push_back(std::move(r->expr));
    }
    return height;
  }

  [[gnu::noinline]] Result build_leaf(const Node& n) const {
    switch (n.rule) {
      case Rule::int_: {
        auto v = read_number<int64_t>(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return Built{Expr::Int{*v}, 1};
      }
      case Rule::float_: return Built{Expr::Float{read_float(n)}, 1};
      // The string rule is silent, so its content node stands for the literal, without the quotes.
      case Rule::string_content: return Built{Expr::String{std::string(text(n))}, 1};
      case Rule::true_lit: return Built{Expr::Boolean{true}, 1};
      case Rule::false_lit: return Built{Expr::Boolean{false}, 1};
      case Rule::itemid: {
        auto v = read_number<int64_t>(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return Built{Expr::ItemRef{*v}, 1};
      }
      case Rule::hashnumval: {
        auto v = read_number<uint64_t>(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return Built{Expr::Hashnum{*v}, 1};
      }
      case Rule::ident: return Built{Expr::Ident{std::string(text(n))}, 1};
      // The braces are literals without nodes, so the only child, the ident, is the very next
      // node.
      case Rule::variable: return Built{Expr::Var{std::string(text(*(&n + 1)))}, 1};
      default: return fail_at(n.start, kUnreachable);
    }
  }

  // The call node once its arguments are built: the function of the name, or
  // UnknownFunction.
  [[gnu::noinline]] Result finish_call(const Node& n, const Node& name, std::vector<Expr>& args,
                                       std::size_t height) const {
    auto func = function_from_name(text(name));
    if (!func) return std::unexpected(std::move(func.error()));
    // A call without arguments has height 0 from `build_children`, so the call node counts 1.
    return checked(Expr::FuncCall{*func, std::move(args)}, height + 1, n.start);
  }

  Result build_call(std::size_t index, std::size_t level) {
    const Node& n = nodes_[index];
    // The first child is the name's ident; the arguments start after its subtree and end where the
    // call's subtree ends.
    const Node& name = nodes_[index + 1];
    std::vector<Expr> args;
    auto height = build_children(name.after, n.after, level, args);
    if (!height) return std::unexpected(std::move(height.error()));
    return finish_call(n, name, args, *height);
  }

  [[gnu::noinline]] Result build_list(std::size_t index, std::size_t level) {
    const Node& n = nodes_[index];
    std::vector<Expr> elements;
    auto height = build_children(index + 1, n.after, level, elements);
    if (!height) return std::unexpected(std::move(height.error()));
    return checked(Expr::List{std::move(elements)}, *height + 1, n.start);
  }

  [[gnu::noinline]] Result make_bracketed(const Node& n, Result inner) const {
    if (!inner) return inner;
    std::size_t h = inner->height + 1;
    return checked(Expr::Bracketed{std::move(inner->expr)}, h, n.start);
  }

  Result build_operand(std::size_t index, std::size_t level) {
    const Node& n = nodes_[index];
    switch (n.rule) {
      case Rule::func_call: return build_call(index, level);
      // The list rule is silent, so a list reaches the builder as its list_elems node.
      case Rule::list_elems: return build_list(index, level);
      // The bracket's expr is its first child; it sits one level deeper.
      case Rule::bracketexpr: return make_bracketed(n, build_expr(index + 1, level + 1));
      case Rule::expr: return build_expr(index, level);
      default: return build_leaf(n);
    }
  }

  std::string_view in_;
  const std::vector<Node>& nodes_;
};

}  // namespace

// First the grammar matches the text into a flat node list, then the builder turns that list into
// a tree; grammar errors and build errors both come back as ExprError.
std::expected<Expr, ExprError> Expr::parse(std::string_view text) {
  auto nodes = expr_grammar::match_program(text);
  if (!nodes) return std::unexpected(ExprError::parse(std::move(nodes.error())));
  Builder builder(text, *nodes);
  // Node 0 is the top expr, built at level 1.
  Result r = builder.build_expr(0, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->expr);
}

}  // namespace va
