// The plain backtracking matcher of the expression grammar, kept as the
// reference that the memoized one in core/src/expr/grammar.cpp must agree with
// node for node and error for error. Exponential on some inputs: test use only,
// on short texts. It behaves like the ordered-choice grammar:
//  - a choice commits to the first alternative that matches;
//  - repetitions and options are greedy and never give back a repetition;
//  - inside non-atomic rules whitespace is skipped between the items of a
//    sequence, and before every repetition after the first (kept only when
//    that repetition matches); inside atomic rules nothing is skipped;
//  - failures of named rules are recorded by start position, and the farthest
//    position gives the error's list of expected rules.
#include "core/tests/expr/reference_matcher.hpp"

#include <array>
#include <limits>

namespace va::expr_reference {

using expr_grammar::kTooDeepMessage;
using expr_grammar::Node;
using expr_grammar::Rule;
using expr_grammar::rule_name;

namespace {

enum class Kind : uint8_t { Normal, Atomic, Silent };

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident_start(char c) {
  return is_letter(c) || c == '_' || c == '$' || c == '#';
}
bool is_ident_char(char c) {
  return is_letter(c) || is_digit(c) || c == '[' || c == ']' || c == '$' || c == '.' || c == '/' || c == '_';
}

class Matcher {
 public:
  explicit Matcher(std::string_view input) : in_(input) {}

  std::expected<std::vector<Node>, GrammarError> run() {
    bool ok = program();
    if (ok) return std::move(nodes_);
    if (too_deep_)
      return std::unexpected(GrammarError::custom(in_, too_deep_pos_, std::string(kTooDeepMessage)));
    std::vector<std::string> names;
    for (Rule r : attempts_) {
      std::string name(rule_name(r));
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (!seen) names.push_back(std::move(name));
    }
    return std::unexpected(GrammarError::at(in_, attempt_pos_, std::move(names), {}));
  }

 private:
  // ------------------------------------------------------------ machinery

  template <typename F>
  bool rule(Rule r, Kind kind, F&& body) {
    if (too_deep_) return false;
    const std::size_t start = pos_;
    const bool visible = kind != Kind::Silent && atomic_ == 0;
    const std::size_t node_index = nodes_.size();
    const std::size_t attempts_index = start == attempt_pos_ ? attempts_.size() : 0;
    const std::size_t prev_attempts = attempts_at(start);
    if (visible) nodes_.push_back(Node{r, static_cast<uint32_t>(start), 0, 0});
    if (kind == Kind::Atomic) ++atomic_;
    bool ok = body();
    if (kind == Kind::Atomic) --atomic_;
    if (ok) {
      if (visible) {
        nodes_[node_index].end = static_cast<uint32_t>(pos_);
        nodes_[node_index].after = static_cast<uint32_t>(nodes_.size());
      }
      return true;
    }
    pos_ = start;
    nodes_.resize(node_index);
    if (visible) track(r, start, attempts_index, prev_attempts);
    return false;
  }

  std::size_t attempts_at(std::size_t pos) const { return pos == attempt_pos_ ? attempts_.size() : 0; }

  // Records that rule `r`, started at `pos`, failed. When the rule's own
  // children recorded exactly one failure at the same spot, that child is the
  // more precise report and stays; when they recorded several, the rule
  // stands for all of them ("expected expr" rather than a dozen operands).
  void track(Rule r, std::size_t pos, std::size_t attempts_index, std::size_t prev_attempts) {
    const std::size_t now = attempts_at(pos);
    if (now > prev_attempts && now - prev_attempts == 1) return;
    if (pos == attempt_pos_) attempts_.resize(attempts_index);
    if (pos > attempt_pos_) {
      attempts_.clear();
      attempt_pos_ = pos;
    }
    if (pos == attempt_pos_) attempts_.push_back(r);
  }

  void skip_ws() {
    if (atomic_ != 0) return;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;  // CR LF is two single steps here, which consumes the same text
      } else {
        break;
      }
    }
  }

  bool at(std::string_view s) const {
    return pos_ < in_.size() && in_[pos_] == s[0] && in_.substr(pos_, s.size()) == s;
  }

  bool lit(std::string_view s) {
    if (at(s)) {
      pos_ += s.size();
      return true;
    }
    return false;
  }

  template <typename Pred>
  bool char_if(Pred pred) {
    if (pos_ < in_.size() && pred(in_[pos_])) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A sequence that is not a rule of its own: restores on failure.
  template <typename F>
  bool group(F&& body) {
    const std::size_t save = pos_;
    const std::size_t nsave = nodes_.size();
    if (body()) return true;
    pos_ = save;
    nodes_.resize(nsave);
    return false;
  }

  // { X }: greedy; whitespace before every repetition after the first is
  // consumed only together with a repetition that matches.
  template <typename F>
  void repeat(F&& item) {
    bool first = true;
    for (;;) {
      const std::size_t save = pos_;
      const std::size_t nsave = nodes_.size();
      if (!first) skip_ws();
      if (!item() || pos_ == save) {
        pos_ = save;
        nodes_.resize(nsave);
        return;
      }
      first = false;
    }
  }

  // [ X ]
  template <typename F>
  void optional(F&& item) {
    group(std::forward<F>(item));
  }

  // Between two items of a sequence.
  bool ws() {
    skip_ws();
    return true;
  }

  // ------------------------------------------------------------ rules

  bool program() {
    return rule(Rule::program, Kind::Silent, [&] { return ws() && expr() && ws() && eoi(); });
  }

  bool eoi() {
    return rule(Rule::EOI, Kind::Normal, [&] { return pos_ == in_.size(); });
  }

  bool ident() {
    return rule(Rule::ident, Kind::Atomic, [&] {
      if (!char_if(is_ident_start)) return false;
      while (char_if(is_ident_char)) {
      }
      return true;
    });
  }

  bool func_arg() {
    return rule(Rule::func_arg, Kind::Normal, [&] { return expr(); });
  }

  bool func_args() {
    return rule(Rule::func_args, Kind::Silent, [&] {
      if (!func_arg()) return false;
      repeat([&] { return group([&] { return lit(",") && ws() && func_arg(); }); });
      return true;
    });
  }

  bool func_call() {
    return rule(Rule::func_call, Kind::Normal, [&] {
      if (!(ident() && ws() && lit("(") && ws())) return false;
      optional([&] { return func_args(); });
      return ws() && lit(")");
    });
  }

  bool variable() {
    return rule(Rule::variable, Kind::Normal,
                [&] { return lit("{") && ws() && ident() && ws() && lit("}"); });
  }

  bool digits() {
    if (!char_if(is_digit)) return false;
    while (char_if(is_digit)) {
    }
    return true;
  }

  bool hashnumval() {
    return rule(Rule::hashnumval, Kind::Atomic, [&] { return digits(); });
  }

  bool hashnum() {
    return rule(Rule::hashnum, Kind::Silent, [&] { return lit("#") && ws() && hashnumval(); });
  }

  bool string_content() {
    return rule(Rule::string_content, Kind::Normal, [&] {
      repeat([&] { return char_if([](char c) { return c != '"'; }); });
      return true;
    });
  }

  bool string() {
    return rule(Rule::string, Kind::Silent,
                [&] { return lit("\"") && ws() && string_content() && ws() && lit("\""); });
  }

  bool itemid() {
    return rule(Rule::itemid, Kind::Atomic, [&] { return digits(); });
  }

  bool itemref() {
    return rule(Rule::itemref, Kind::Silent,
                [&] { return lit("{@item:") && ws() && itemid() && ws() && lit("}"); });
  }

  bool list_elem() {
    return rule(Rule::list_elem, Kind::Silent, [&] { return expr(); });
  }

  bool list_elems() {
    return rule(Rule::list_elems, Kind::Normal, [&] {
      optional([&] {
        if (!list_elem()) return false;
        repeat([&] { return group([&] { return lit(",") && ws() && list_elem(); }); });
        return true;
      });
      return true;
    });
  }

  bool list() {
    return rule(Rule::list, Kind::Silent,
                [&] { return lit("[") && ws() && list_elems() && ws() && lit("]"); });
  }

  // A normal rule that is one literal; the same as rule(r, Normal, lit(text))
  // without the bookkeeping of a rule that has children.
  bool keyword(Rule r, std::string_view text) {
    if (too_deep_) return false;
    if (at(text)) {
      if (atomic_ == 0) {
        auto start = static_cast<uint32_t>(pos_);
        auto end = static_cast<uint32_t>(pos_ + text.size());
        nodes_.push_back(Node{r, start, end, static_cast<uint32_t>(nodes_.size() + 1)});
      }
      pos_ += text.size();
      return true;
    }
    if (atomic_ == 0) track(r, pos_, attempts_at(pos_), attempts_at(pos_));
    return false;
  }

  bool bool_lit() {
    return rule(Rule::bool_lit, Kind::Silent,
                [&] { return keyword(Rule::true_lit, "true") || keyword(Rule::false_lit, "false"); });
  }

  bool bracketexpr() {
    return rule(Rule::bracketexpr, Kind::Normal,
                [&] { return lit("(") && ws() && expr() && ws() && lit(")"); });
  }

  bool expr() {
    return rule(Rule::expr, Kind::Normal, [&] {
      // Every nested expression is one more level of the tree; refusing
      // the input here keeps the matcher's own recursion bounded as well.
      if (++expr_depth_ > Expr::kMaxDepth) {
        too_deep_ = true;
        too_deep_pos_ = pos_;
        --expr_depth_;
        return false;
      }
      repeat([&] { return prefix(); });
      bool ok = ws() && primary() && ws();
      if (ok) {
        repeat([&] { return postfix(); });
        ws();
        repeat([&] {
          return group([&] {
            if (!(infix() && ws())) return false;
            repeat([&] { return prefix(); });
            if (!(ws() && primary() && ws())) return false;
            repeat([&] { return postfix(); });
            return true;
          });
        });
      }
      --expr_depth_;
      return ok;
    });
  }

  bool infix() {
    return rule(Rule::infix, Kind::Silent, [&] {
      return keyword(Rule::add, "+") || keyword(Rule::sub, "-") || keyword(Rule::mul, "*") ||
             keyword(Rule::div, "/") || keyword(Rule::pow, "^") || keyword(Rule::eq, "=") ||
             keyword(Rule::neq, "<>") || keyword(Rule::gteq, ">=") || keyword(Rule::lteq, "<=") ||
             keyword(Rule::gt, ">") || keyword(Rule::lt, "<") || keyword(Rule::and_, "and") ||
             keyword(Rule::or_, "or");
    });
  }

  bool prefix() {
    return rule(Rule::prefix, Kind::Silent,
                [&] { return keyword(Rule::neg, "-") || keyword(Rule::not_, "not"); });
  }

  bool postfix() {
    return rule(Rule::postfix, Kind::Silent, [&] { return keyword(Rule::fac, "!"); });
  }

  bool primary() {
    return rule(Rule::primary, Kind::Silent, [&] {
      return string() || float_() || int_() || bool_lit() || func_call() || itemref() || variable() ||
             hashnum() || ident() || list() || bracketexpr();
    });
  }

  bool int_() {
    return rule(Rule::int_, Kind::Atomic, [&] {
      if (group([&] {
            if (!char_if([](char c) { return c >= '1' && c <= '9'; })) return false;
            return digits();
          })) {
        return true;
      }
      return char_if(is_digit);
    });
  }

  bool float_() {
    return rule(Rule::float_, Kind::Atomic, [&] { return digits() && lit(".") && digits(); });
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  int atomic_ = 0;
  std::size_t attempt_pos_ = 0;
  std::vector<Rule> attempts_;
  std::size_t expr_depth_ = 0;
  bool too_deep_ = false;
  std::size_t too_deep_pos_ = 0;
};

}  // namespace

std::expected<std::vector<Node>, GrammarError> match_reference(std::string_view input) {
  if (input.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(GrammarError::custom(input, 0, "expression text too long"));
  }
  return Matcher(input).run();
}

}  // namespace va::expr_reference
