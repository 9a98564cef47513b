// Hand-written recursive descent that behaves like the ordered-choice grammar
// of the expression language:
//  - a choice commits to the first alternative that matches;
//  - repetitions and options are greedy and never give back a repetition;
//  - inside non-atomic rules whitespace is skipped between the items of a
//    sequence, and before every repetition after the first (kept only when
//    that repetition matches); inside atomic rules nothing is skipped;
//  - failures of named rules are recorded by start position, and the farthest
//    position gives the error's list of expected rules.
//
// Backtracking alone takes exponential time: a call `f(` that fails is read
// again as `#1 / (`, so every nested `#1/(` doubles the work. Every `expr`
// match is therefore memoized by its start position (a packrat memo): its
// outcome, its nodes and what it added to the farthest failure are replayed
// when the same position is tried again, which keeps the matcher linear in
// the input. The nodes of a memoized match are copied out only when a failure
// takes them back off the node list, so the memo costs no memory for the
// matches that stay in the result.
#include "core/src/expr/grammar.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <utility>

namespace va::expr_grammar {

namespace {

constexpr std::array<std::string_view, 46> kRuleNames{
    "EOI",
    "WHITESPACE",
    "program",
    "ident_start",
    "ident_char",
    "ident",
    "func_arg",
    "func_args",
    "func_call",
    "variable",
    "hashnumval",
    "hashnum",
    "string_content",
    "string",
    "itemid",
    "itemref",
    "list_elem",
    "list_elems",
    "list",
    "true_lit",
    "false_lit",
    "bool_lit",
    "bracketexpr",
    "expr",
    "infix",
    "add",
    "sub",
    "mul",
    "div",
    "pow",
    "eq",
    "neq",
    "gt",
    "gteq",
    "lt",
    "lteq",
    "and",
    "or",
    "prefix",
    "neg",
    "not",
    "postfix",
    "fac",
    "primary",
    "int",
    "float",
};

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

// The rules that failed at the farthest position reached so far, each name
// once, in the order of their first failure. A failed rule keeps the report of
// its children when they left exactly one record there, so records are
// counted; a replayed batch of two or more counts as two, which keeps the
// counts small and every "exactly one" answer the same.
struct Farthest {
  std::size_t pos = 0;
  uint64_t count = 0;
  std::vector<std::pair<Rule, uint64_t>> rules;  // with the count before their first record
  uint64_t present = 0;                          // bit per rule id in `rules`

  static uint64_t bit(Rule r) { return uint64_t{1} << static_cast<unsigned>(r); }
  uint64_t at(std::size_t p) const { return p == pos ? count : 0; }

  // Back to the state when `count` was `c`.
  void truncate(uint64_t c) {
    count = c;
    while (!rules.empty() && rules.back().second >= c) {
      present &= ~bit(rules.back().first);
      rules.pop_back();
    }
  }

  // Adds the records at `p` of another tracker: its rules, weighing `weight`.
  void merge(std::size_t p, std::span<const Rule> batch, uint64_t weight) {
    if (weight == 0 || p < pos) return;
    if (p > pos) {
      pos = p;
      count = 0;
      rules.clear();
      present = 0;
    }
    for (Rule r : batch) {
      if (present & bit(r)) continue;
      present |= bit(r);
      rules.emplace_back(r, count);
    }
    count += weight;
  }
  void record(std::size_t p, Rule r) { merge(p, std::span(&r, 1), 1); }
};

// One memoized `expr` match.
struct Memo {
  std::size_t depth = 0;  // nesting depth it was matched at; valid there and at shallower ones
  bool ok = false;
  uint32_t end = 0;
  // The nodes of a match: in the node list at `node_begin` while they are
  // there, else in `saved` at `saved_offset` (`after` counted from the
  // buffer's start). `nested` lists the memoized matches inside them that
  // have not been copied out either.
  uint32_t node_begin = 0;
  uint32_t node_count = 0;
  std::shared_ptr<const std::vector<Node>> saved;
  uint32_t saved_offset = 0;
  std::vector<uint32_t> nested;
  // What the match added to the farthest failure.
  std::size_t fail_pos = 0;
  uint64_t fail_weight = 0;
  std::vector<Rule> fail_rules;
};

static_assert(static_cast<unsigned>(Rule::float_) < 64, "rule ids fit the bit set of Farthest");

class Matcher {
 public:
  explicit Matcher(std::string_view input) : in_(input), memo_at_(input.size() + 1, kNoMemo) {}

  std::expected<std::vector<Node>, GrammarError> run() {
    bool ok = program();
    if (ok) return std::move(nodes_);
    if (too_deep_)
      return std::unexpected(GrammarError::custom(in_, too_deep_pos_, std::string(kTooDeepMessage)));
    std::vector<std::string> names;
    for (const auto& [r, first] : farthest_.rules) names.emplace_back(rule_name(r));
    return std::unexpected(GrammarError::at(in_, farthest_.pos, std::move(names), {}));
  }

 private:
  static constexpr uint32_t kNoMemo = std::numeric_limits<uint32_t>::max();

  // ------------------------------------------------------------ machinery

  template <typename F>
  bool rule(Rule r, Kind kind, F&& body) {
    if (too_deep_) return false;
    const std::size_t start = pos_;
    const bool visible = kind != Kind::Silent && atomic_ == 0;
    const std::size_t node_index = nodes_.size();
    const uint64_t mark = farthest_.at(start);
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
    drop_nodes(node_index);
    if (visible) track(r, start, mark);
    return false;
  }

  // Records that rule `r`, started at `pos`, failed; `mark` is the count of
  // records at `pos` when it started. When the rule's own children recorded
  // exactly one failure at the same spot, that child is the more precise
  // report and stays; when they recorded several, the rule stands for all of
  // them ("expected expr" rather than a dozen operands).
  void track(Rule r, std::size_t pos, uint64_t mark) {
    const uint64_t now = farthest_.at(pos);
    if (now > mark && now - mark == 1) return;
    if (pos == farthest_.pos) farthest_.truncate(mark);
    farthest_.record(pos, r);
  }

  // Takes the nodes from `size` on off the list; memoized matches among them
  // keep a copy first.
  void drop_nodes(std::size_t size) {
    while (!live_.empty() && memo_[live_.back()].node_begin >= size) {
      save(live_.back());
      live_.pop_back();
    }
    nodes_.resize(size);
  }

  void save(uint32_t id) {
    const Memo& m = memo_[id];
    auto first = nodes_.begin() + m.node_begin;
    auto buffer = std::make_shared<std::vector<Node>>(first, first + m.node_count);
    for (Node& n : *buffer) n.after -= m.node_begin;
    attach(id, buffer, 0);
  }

  void attach(uint32_t id, const std::shared_ptr<const std::vector<Node>>& buffer, uint32_t offset) {
    Memo& m = memo_[id];
    m.saved = buffer;
    m.saved_offset = offset;
    for (uint32_t inner : m.nested) attach(inner, buffer, offset + (memo_[inner].node_begin - m.node_begin));
    m.nested.clear();
  }

  // A match of `expr` at the current position, from the memo when it was
  // tried here before (at this depth or a deeper one).
  bool expr() {
    if (too_deep_) return false;
    const std::size_t start = pos_;
    if (uint32_t id = memo_at_[start]; id != kNoMemo && memo_[id].depth >= expr_depth_) return replay(id);

    // The match records its failures into a tracker of its own, so that what
    // it adds can be replayed into whatever the tracker holds later.
    Farthest outer = std::exchange(farthest_, Farthest{farthest_.pos, 0, {}, 0});
    const std::size_t node_begin = nodes_.size();
    Memo m;
    m.depth = expr_depth_;
    m.ok = expr_rule();
    Farthest mine = std::exchange(farthest_, std::move(outer));
    if (too_deep_) return false;

    m.fail_pos = mine.pos;
    m.fail_weight = std::min<uint64_t>(mine.count, 2);
    for (const auto& [r, first] : mine.rules) m.fail_rules.push_back(r);
    farthest_.merge(m.fail_pos, m.fail_rules, m.fail_weight);

    const auto id = static_cast<uint32_t>(memo_.size());
    if (m.ok) {
      m.end = static_cast<uint32_t>(pos_);
      m.node_begin = static_cast<uint32_t>(node_begin);
      m.node_count = static_cast<uint32_t>(nodes_.size() - node_begin);
      while (!live_.empty() && memo_[live_.back()].node_begin >= node_begin) {
        m.nested.push_back(live_.back());
        live_.pop_back();
      }
      live_.push_back(id);
    }
    const bool ok = m.ok;
    memo_.push_back(std::move(m));
    memo_at_[start] = id;
    return ok;
  }

  bool replay(uint32_t id) {
    const Memo& m = memo_[id];
    farthest_.merge(m.fail_pos, m.fail_rules, m.fail_weight);
    if (!m.ok) return false;
    const std::size_t base = nodes_.size();
    nodes_.reserve(base + m.node_count);
    const Node* from = m.saved ? m.saved->data() + m.saved_offset : nodes_.data() + m.node_begin;
    const uint32_t from_index = m.saved ? m.saved_offset : m.node_begin;
    for (uint32_t k = 0; k < m.node_count; ++k) {
      Node n = from[k];
      n.after = n.after - from_index + static_cast<uint32_t>(base);
      nodes_.push_back(n);
    }
    pos_ = m.end;
    return true;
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
    drop_nodes(nsave);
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
        drop_nodes(nsave);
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
    if (atomic_ == 0) track(r, pos_, farthest_.at(pos_));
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

  bool expr_rule() {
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
  Farthest farthest_;
  std::vector<Memo> memo_;
  std::vector<uint32_t> memo_at_;  // per start position: the latest memo there
  std::vector<uint32_t> live_;     // memos whose nodes are only in nodes_, in list order
  std::size_t expr_depth_ = 0;
  bool too_deep_ = false;
  std::size_t too_deep_pos_ = 0;
};

}  // namespace

std::string_view rule_name(Rule r) {
  return kRuleNames[static_cast<std::size_t>(r)];
}

std::expected<std::vector<Node>, GrammarError> match_program(std::string_view input) {
  if (input.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(GrammarError::custom(input, 0, "expression text too long"));
  }
  return Matcher(input).run();
}

}  // namespace va::expr_grammar
