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

struct Built {
  Expr expr;
  std::size_t height;  // levels of the tree, a leaf counts 1
};
using Result = std::expected<Built, ExprError>;

enum class OpKind { Prefix, Infix, InfixRight, Postfix, None };

struct OpInfo {
  OpKind kind;
  int power;
};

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
    case Rule::pow: return {OpKind::InfixRight, 60};
    case Rule::fac: return {OpKind::Postfix, 70};
    case Rule::not_: return {OpKind::Prefix, 80};
    case Rule::neg: return {OpKind::Prefix, 90};
    default: return {OpKind::None, 0};
  }
}

class Builder {
 public:
  Builder(std::string_view input, const std::vector<Node>& nodes) : in_(input), nodes_(nodes) {}

  Result build_expr(std::size_t index, std::size_t level) {
    std::vector<std::size_t> children;
    for (std::size_t c = index + 1; c < nodes_[index].after; c = nodes_[c].after) children.push_back(c);
    std::size_t cursor = 0;
    return climb(children, cursor, 0, level);
  }

 private:
  std::string_view text(const Node& n) const { return in_.substr(n.start, n.end - n.start); }

  ExprError error_at(std::size_t pos, std::string_view message) const {
    return ExprError::parse(GrammarError::custom(in_, pos, std::string(message)));
  }

  // The node at `level` and everything under it must stay within the depth limit.
  Result checked(Expr e, std::size_t height, std::size_t pos) const {
    if (height > Expr::kMaxDepth) return std::unexpected(error_at(pos, expr_grammar::kTooDeepMessage));
    return Built{std::move(e), height};
  }

  Result climb(const std::vector<std::size_t>& children, std::size_t& cursor, int min_power,
               std::size_t level) {
    if (level > Expr::kMaxDepth) {
      const Node& n = nodes_[children[cursor]];
      return std::unexpected(error_at(n.start, expr_grammar::kTooDeepMessage));
    }
    const Node& first = nodes_[children[cursor++]];
    Result lhs = [&]() -> Result {
      OpInfo info = op_info(first.rule);
      if (info.kind == OpKind::Prefix) {
        Result operand = climb(children, cursor, info.power - 1, level + 1);
        if (!operand) return operand;
        ArithOp op = first.rule == Rule::neg ? ArithOp::Neg : ArithOp::Not;
        std::size_t h = operand->height + 1;
        return checked(Expr::UnOp{std::move(operand->expr), op}, h, first.start);
      }
      return build_operand(children[cursor - 1], level);
    }();

    while (cursor < children.size()) {
      const Node& op = nodes_[children[cursor]];
      OpInfo info = op_info(op.rule);
      if (info.kind != OpKind::Infix && info.kind != OpKind::InfixRight && info.kind != OpKind::Postfix)
        break;
      if (info.power <= min_power) break;
      ++cursor;
      if (info.kind == OpKind::Postfix) {
        if (lhs) lhs = std::unexpected(error_at(op.start, kFactorial));
        continue;
      }
      int rhs_power = info.kind == OpKind::InfixRight ? info.power - 1 : info.power;
      if (cursor >= children.size()) break;  // the grammar never ends on an operator
      Result rhs = climb(children, cursor, rhs_power, level + 1);
      if (!lhs) continue;
      if (!rhs) {
        lhs = std::move(rhs);
        continue;
      }
      if (info.kind == OpKind::InfixRight) {
        lhs = std::unexpected(error_at(op.start, kUnreachable));
        continue;
      }
      lhs = combine(op, std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  Result combine(const Node& op, Built lhs, Built rhs) const {
    std::size_t h = std::max(lhs.height, rhs.height) + 1;
    Expr e;
    switch (op.rule) {
      case Rule::and_: e = Expr::LogicalOp{std::move(lhs.expr), LogicOp::And, std::move(rhs.expr)}; break;
      case Rule::or_: e = Expr::LogicalOp{std::move(lhs.expr), LogicOp::Or, std::move(rhs.expr)}; break;
      case Rule::eq: e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::Eq, std::move(rhs.expr)}; break;
      case Rule::neq:
        e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::NotEq, std::move(rhs.expr)};
        break;
      case Rule::gt: e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::Gt, std::move(rhs.expr)}; break;
      case Rule::gteq:
        e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::GtEq, std::move(rhs.expr)};
        break;
      case Rule::lt: e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::Lt, std::move(rhs.expr)}; break;
      case Rule::lteq:
        e = Expr::ComparisonOp{std::move(lhs.expr), CompareOp::LtEq, std::move(rhs.expr)};
        break;
      case Rule::add: e = Expr::BinOp{std::move(lhs.expr), ArithOp::Add, std::move(rhs.expr)}; break;
      case Rule::sub: e = Expr::BinOp{std::move(lhs.expr), ArithOp::Sub, std::move(rhs.expr)}; break;
      case Rule::mul: e = Expr::BinOp{std::move(lhs.expr), ArithOp::Mult, std::move(rhs.expr)}; break;
      case Rule::div: e = Expr::BinOp{std::move(lhs.expr), ArithOp::Div, std::move(rhs.expr)}; break;
      default: return std::unexpected(error_at(op.start, kUnreachable));
    }
    return checked(std::move(e), h, op.start);
  }

  template <typename T>
  std::expected<T, ExprError> read_number(const Node& n) const {
    std::string_view t = text(n);
    T v{};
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
    if (res.ec == std::errc::result_out_of_range) {
      auto dot = t.find('.');
      bool whole_part_nonzero = t.substr(0, dot).find_first_not_of('0') != std::string_view::npos;
      return whole_part_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return v;
  }

  // Builds the element trees of a list or the arguments of a call, in order;
  // the first failure ends the build.
  std::expected<std::pair<std::vector<Expr>, std::size_t>, ExprError> build_children(std::size_t first,
                                                                                     std::size_t end,
                                                                                     std::size_t level) {
    std::vector<Expr> out;
    std::size_t height = 0;
    for (std::size_t c = first; c < end; c = nodes_[c].after) {
      std::size_t expr_index = c;
      if (nodes_[c].rule == Rule::func_arg) expr_index = c + 1;  // func_arg holds one expr
      Result r = build_expr(expr_index, level + 1);
      if (!r) return std::unexpected(std::move(r.error()));
      height = std::max(height, r->height);
      out.push_back(std::move(r->expr));
    }
    return std::pair{std::move(out), height};
  }

  Result build_operand(std::size_t index, std::size_t level) {
    const Node& n = nodes_[index];
    switch (n.rule) {
      case Rule::int_: {
        auto v = read_number<int64_t>(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return Built{Expr::Int{*v}, 1};
      }
      case Rule::float_: return Built{Expr::Float{read_float(n)}, 1};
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
      case Rule::variable: return Built{Expr::Var{std::string(text(nodes_[index + 1]))}, 1};
      case Rule::func_call: {
        const Node& name = nodes_[index + 1];
        auto args = build_children(name.after, n.after, level);
        if (!args) return std::unexpected(std::move(args.error()));
        auto func = function_from_name(text(name));
        if (!func) return std::unexpected(std::move(func.error()));
        return checked(Expr::FuncCall{*func, std::move(args->first)}, args->second + 1, n.start);
      }
      case Rule::list_elems: {
        auto elems = build_children(index + 1, n.after, level);
        if (!elems) return std::unexpected(std::move(elems.error()));
        return checked(Expr::List{std::move(elems->first)}, elems->second + 1, n.start);
      }
      case Rule::bracketexpr: {
        Result inner = build_expr(index + 1, level + 1);
        if (!inner) return inner;
        std::size_t h = inner->height + 1;
        return checked(Expr::Bracketed{std::move(inner->expr)}, h, n.start);
      }
      case Rule::expr: return build_expr(index, level);
      default: return std::unexpected(error_at(n.start, kUnreachable));
    }
  }

  std::string_view in_;
  const std::vector<Node>& nodes_;
};

}  // namespace

std::expected<Expr, ExprError> Expr::parse(std::string_view text) {
  auto nodes = expr_grammar::match_program(text);
  if (!nodes) return std::unexpected(ExprError::parse(std::move(nodes.error())));
  Builder builder(text, *nodes);
  Result r = builder.build_expr(0, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->expr);
}

}  // namespace va
