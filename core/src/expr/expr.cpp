// Text forms of expression trees, the error texts, and tree teardown.
#include "core/src/expr/expr.hpp"

#include <fmt/format.h>
#include <array>
#include <cmath>
#include <utility>

#include "core/src/value/debug_quote.hpp"
#include "core/src/value/float_text.hpp"

namespace va {

namespace {

// One row of kFunctions: the lower-case name used in expression text and the variant name used in
// the debug form.
struct FunctionEntry {
  std::string_view text;
  std::string_view name;
};

// Indexed by the numeric value of ExprFunction, so row i must describe enumerator i; that is why
// iserror comes before hour here, following the enum rather than alphabetical order.
constexpr std::array<FunctionEntry, 15> kFunctions{{
    {"ancestors", "Ancestors"},
    {"contains", "Contains"},
    {"count", "Count"},
    {"countpct", "CountPercent"},
    {"dayofmonth", "DayOfMonth"},
    {"dayofweek", "DayOfWeek"},
    {"descendants", "Descendants"},
    {"evalscript", "EvalScript"},
    {"eventdata", "EventData"},
    {"haseventdata", "HasEventData"},
    {"iserror", "IsError"},
    {"hour", "Hour"},
    {"last", "Last"},
    {"listcontains", "ListContains"},
    {"listlen", "ListLen"},
}};

// Shortest digits that read back as the same double, in plain positional
// notation (never an exponent): 1 for 1.0, 0.0000001 keeps its zeros, and a
// whole number beyond 2^53 keeps its short digits (1e23 is a 1 and 23 zeros,
// not the binary value's exact 99999999999999991611392).
//
// From 2^63 on a whole number's digits would be an integer literal beyond the
// 64-bit range, which the parser refuses: such a number keeps a ".0" and reads
// back as the same float. Below that a whole float writes its integer (1 for
// 1.0) and reads back as that integer.
void write_float_canonical(std::string& out, double v) {
  // NaN gets its own word here; infinities go through write_float_display and fail the finite
  // check below, so they get no suffix.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  write_float_display(out, v);
  // For example 2^63 itself is written as its digits followed by .0, while 2^62 is written as a
  // bare integer.
  if (std::isfinite(v) && std::fabs(v) >= 0x1p63) out += ".0";
}

// A box emptied by a move prints as the empty expression rather than crashing.
const Expr& child(const ExprBox& box) {
  // A function-local static, so the returned reference stays valid after the call.
  static const Expr kEmpty;
  return box.has_value() ? *box : kEmpty;
}

// True when the canonical text of `e` ends with an identifier (or the word
// inf, which reads back as one). Such a text must not be followed directly by
// "]", because "]" is an identifier character and would be swallowed.
bool ends_with_identifier(const Expr& e) {
  // Follows the rightmost child down the tree without recursion: a unary operator ends with its
  // operand, and a binary, comparison or logical operator ends with its right side. Kinds written
  // with a closing delimiter (call, list, bracket, variable, string) and other literals end with
  // no identifier.
  const Expr* cur = &e;
  for (;;) {
    switch (cur->kind()) {
      case Expr::Kind::Ident: return true;
      // Non-finite floats include NaN, written as the word NaN, as well as the infinities.
      case Expr::Kind::Float: return !std::isfinite(cur->get<Expr::Float>()->value);
      case Expr::Kind::UnOp: cur = &child(cur->get<Expr::UnOp>()->value); break;
      case Expr::Kind::BinOp: cur = &child(cur->get<Expr::BinOp>()->rhs); break;
      case Expr::Kind::ComparisonOp: cur = &child(cur->get<Expr::ComparisonOp>()->rhs); break;
      case Expr::Kind::LogicalOp: cur = &child(cur->get<Expr::LogicalOp>()->rhs); break;
      default: return false;
    }
  }
}

// Merges the lambdas given to std::visit into one callable that has every lambda's operator().
template <typename... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string_view op_text(ArithOp op) {
  // Indexed by ArithOp's value: Sub and Neg share the minus sign, so the text alone does not tell
  // them apart; the tree does.
  static constexpr std::array<std::string_view, 6> kTexts{"+", "-", "*", "/", "-", "not"};
  return kTexts[static_cast<std::size_t>(op)];
}
std::string_view op_text(CompareOp op) {
  // Indexed by CompareOp's value; NotEq is written as <>.
  static constexpr std::array<std::string_view, 6> kTexts{"=", ">", ">=", "<", "<=", "<>"};
  return kTexts[static_cast<std::size_t>(op)];
}
std::string_view op_text(LogicOp op) {
  return op == LogicOp::And ? "and" : "or";
}
std::string_view op_name(ArithOp op) {
  static constexpr std::array<std::string_view, 6> kNames{"Add", "Sub", "Mult", "Div", "Neg", "Not"};
  return kNames[static_cast<std::size_t>(op)];
}
std::string_view op_name(CompareOp op) {
  static constexpr std::array<std::string_view, 6> kNames{"Eq", "Gt", "GtEq", "Lt", "LtEq", "NotEq"};
  return kNames[static_cast<std::size_t>(op)];
}
std::string_view op_name(LogicOp op) {
  return op == LogicOp::And ? "And" : "Or";
}

// Indexes kFunctions by the enumerator's value, so f must be one of the fifteen enumerators.
std::string_view function_text(ExprFunction f) {
  return kFunctions[static_cast<std::size_t>(f)].text;
}
std::string_view function_name(ExprFunction f) {
  return kFunctions[static_cast<std::size_t>(f)].name;
}

std::expected<ExprFunction, ExprError> function_from_name(std::string_view name) {
  // A linear scan comparing bytes exactly, so "Count" or "count " is not found and comes back as
  // UnknownFunction holding that text.
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    if (kFunctions[i].text == name) return static_cast<ExprFunction>(i);
  }
  return std::unexpected(ExprError::unknown_function(std::string(name)));
}

// ---------------------------------------------------------------- errors

GrammarError GrammarError::at(std::string_view input, std::size_t pos, std::vector<std::string> positives,
                              std::vector<std::string> negatives) {
  GrammarError e;
  // Clamping keeps a past-the-end offset on the last line instead of reading beyond the input.
  if (pos > input.size()) pos = input.size();
  std::size_t line_start = 0;
  std::size_t line = 1;
  // Each line feed before pos starts a new line; line_start ends as the offset just after the last
  // such feed.
  for (std::size_t i = 0; i < pos; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t line_end = input.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = input.size();
  std::string_view text = input.substr(line_start, line_end - line_start);
  // A carriage return before the line feed is dropped from the shown text only; it does not change
  // the column.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::size_t column = 1;
  // Example: for input "a\nbé+" and pos 5, the line is 2 and starts at offset 2; b and the lead
  // byte of é each add one, the continuation byte adds none, so the column is 3, the + sign.
  for (std::size_t i = line_start; i < pos; ++i) {
    // Count characters, not bytes: skip UTF-8 continuation bytes.
    if ((static_cast<unsigned char>(input[i]) & 0xC0) != 0x80) ++column;
  }
  e.line = line;
  e.column = column;
  e.line_text = std::string(text);
  e.positives = std::move(positives);
  e.negatives = std::move(negatives);
  return e;
}

GrammarError GrammarError::custom(std::string_view input, std::size_t pos, std::string message) {
  // The rule lists stay empty; message_text returns the stored message before it looks at them.
  GrammarError e = at(input, pos, {}, {});
  e.message = std::move(message);
  return e;
}

namespace {
// Joins rule names as English: one name stands alone, two give "a or b", three give "a, b, or c",
// and none give an empty string.
std::string join_rules(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " or ";
      } else if (i + 1 == names.size()) {
        out += ", or ";
      } else {
        out += ", ";
      }
    }
    out += names[i];
  }
  return out;
}
}  // namespace

std::string GrammarError::message_text() const {
  // Order of preference: the custom message, then both lists, then either list alone, then the
  // fixed fallback.
  if (message) return *message;
  if (!positives.empty() && !negatives.empty()) {
    return "unexpected " + join_rules(negatives) + "; expected " + join_rules(positives);
  }
  if (!positives.empty()) return "expected " + join_rules(positives);
  if (!negatives.empty()) return "unexpected " + join_rules(negatives);
  return "unknown parsing error";
}

std::string GrammarError::display() const {
  std::string number = std::to_string(line);
  std::string margin(number.size(), ' ');
  std::string out;
  out += fmt::format("{}--> {}:{}\n", margin, line, column);
  out += margin + " |\n";
  out += number + " | " + line_text + "\n";
  out += margin + " | ";
  // Reproduce TABs so the caret lines up however the reader shows them.
  std::size_t chars = 0;
  // Writes one filler per character before the column, copying tabs and skipping UTF-8
  // continuation bytes, so the caret lands under the character at that column.
  for (std::size_t i = 0; i < line_text.size() && chars + 1 < column; ++i) {
    auto c = static_cast<unsigned char>(line_text[i]);
    if ((c & 0xC0) == 0x80) continue;
    out += c == '\t' ? '\t' : ' ';
    ++chars;
  }
  // Pads further when the column lies past the end of the line text, as for an error at the end of
  // the input.
  for (; chars + 1 < column; ++chars) out += ' ';
  out += "^---\n";
  out += margin + " |\n";
  // The message line ends without a line feed, unlike the five lines before it.
  out += margin + " = " + message_text();
  return out;
}

ExprError ExprError::parse(GrammarError e) {
  ExprError r(Kind::Parse);
  // Kept behind a shared pointer, so copies of this error share one GrammarError.
  r.grammar_ = std::make_shared<const GrammarError>(std::move(e));
  return r;
}
ExprError ExprError::unknown_function(std::string name) {
  ExprError r(Kind::UnknownFunction);
  r.text_ = std::move(name);
  return r;
}
ExprError ExprError::invalid_function_argument(std::string text) {
  ExprError r(Kind::InvalidFunctionArgument);
  r.text_ = std::move(text);
  return r;
}
ExprError ExprError::missing_argument(std::string text) {
  ExprError r(Kind::MissingArgument);
  r.text_ = std::move(text);
  return r;
}
ExprError ExprError::missing_cache_entry(ExprFunction f) {
  ExprError r(Kind::MissingCacheEntry);
  r.function_ = f;
  return r;
}
ExprError ExprError::no_function_cache() {
  return ExprError(Kind::NoFunctionCache);
}
ExprError ExprError::execution(std::string text) {
  ExprError r(Kind::Execution);
  r.text_ = std::move(text);
  return r;
}

std::string ExprError::display() const {
  switch (kind_) {
    // Only parse() creates this kind and it always sets grammar_, so the pointer is non-null here.
    case Kind::Parse: return "Expression parse error: " + grammar_->display();
    case Kind::UnknownFunction: return "Unknown function: " + text_;
    case Kind::InvalidFunctionArgument: return "Invalid function argument: " + text_;
    case Kind::MissingArgument: return "Missing argument: " + text_;
    case Kind::MissingCacheEntry:
      // Only missing_cache_entry creates this kind and it always sets function_.
      return "Missing cache entry for function: " + std::string(function_text(*function_));
    case Kind::NoFunctionCache: return "No function cache";
    case Kind::Execution: return "Error executing expression function: " + text_;
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// ---------------------------------------------------------------- tree

void Expr::take_children(std::vector<Expr>& out) {
  // Moves a boxed child out through release, leaving the box empty; an empty box adds nothing to
  // the list.
  auto take_box = [&out](ExprBox& box) {
    if (auto p = box.release()) out.push_back(std::move(*p));
  };
  std::visit(Overload{
                 [&](FuncCall& n) {
                   // Children are moved into out; clear then destroys the moved-from shells, which
                   // no longer own any children.
                   for (auto& a : n.args) out.push_back(std::move(a));
                   n.args.clear();
                 },
                 [&](List& n) {
                   for (auto& a : n.elements) out.push_back(std::move(a));
                   n.elements.clear();
                 },
                 [&](Bracketed& n) { take_box(n.inner); },
                 [&](UnOp& n) { take_box(n.value); },
                 [&](BinOp& n) {
                   take_box(n.lhs);
                   take_box(n.rhs);
                 },
                 [&](ComparisonOp& n) {
                   take_box(n.lhs);
                   take_box(n.rhs);
                 },
                 [&](LogicalOp& n) {
                   take_box(n.lhs);
                   take_box(n.rhs);
                 },
                 [](auto&) {},
             },
             data_);
}

namespace {
bool has_children(const Expr::Data& d) {
  // Casting the variant index works because Kind lists the kinds in the same order as the
  // variant's alternatives.
  switch (static_cast<Expr::Kind>(d.index())) {
    case Expr::Kind::FuncCall: return !std::get<Expr::FuncCall>(d).args.empty();
    case Expr::Kind::List: return !std::get<Expr::List>(d).elements.empty();
    case Expr::Kind::Bracketed: return std::get<Expr::Bracketed>(d).inner.has_value();
    case Expr::Kind::UnOp: return std::get<Expr::UnOp>(d).value.has_value();
    case Expr::Kind::BinOp: {
      const auto& n = std::get<Expr::BinOp>(d);
      return n.lhs.has_value() || n.rhs.has_value();
    }
    case Expr::Kind::ComparisonOp: {
      const auto& n = std::get<Expr::ComparisonOp>(d);
      return n.lhs.has_value() || n.rhs.has_value();
    }
    case Expr::Kind::LogicalOp: {
      const auto& n = std::get<Expr::LogicalOp>(d);
      return n.lhs.has_value() || n.rhs.has_value();
    }
    default: return false;
  }
}
}  // namespace

namespace {
// True when some child of `d` has children of its own.
bool has_grandchildren(const Expr::Data& d) {
  // deep asks whether a child has children of its own; deep_box does the same for a box that may
  // be empty.
  auto deep = [](const Expr& e) { return has_children(e.data()); };
  auto deep_box = [&](const ExprBox& b) { return b.has_value() && deep(*b); };
  switch (static_cast<Expr::Kind>(d.index())) {
    case Expr::Kind::FuncCall: {
      for (const auto& a : std::get<Expr::FuncCall>(d).args) {
        if (deep(a)) return true;
      }
      return false;
    }
    case Expr::Kind::List: {
      for (const auto& a : std::get<Expr::List>(d).elements) {
        if (deep(a)) return true;
      }
      return false;
    }
    case Expr::Kind::Bracketed: return deep_box(std::get<Expr::Bracketed>(d).inner);
    case Expr::Kind::UnOp: return deep_box(std::get<Expr::UnOp>(d).value);
    case Expr::Kind::BinOp: {
      const auto& n = std::get<Expr::BinOp>(d);
      return deep_box(n.lhs) || deep_box(n.rhs);
    }
    case Expr::Kind::ComparisonOp: {
      const auto& n = std::get<Expr::ComparisonOp>(d);
      return deep_box(n.lhs) || deep_box(n.rhs);
    }
    case Expr::Kind::LogicalOp: {
      const auto& n = std::get<Expr::LogicalOp>(d);
      return deep_box(n.lhs) || deep_box(n.rhs);
    }
    default: return false;
  }
}
}  // namespace

Expr::~Expr() {
  // Two levels are freed by the members' own destructors; anything deeper
  // is unlinked first.
  if (!has_grandchildren(data_)) return;
  // Unlink the tree into a flat work list; every node is destroyed only
  // after its children were moved out, so no destructor recurses.
  std::vector<Expr> pending;
  // The root's direct children go onto the list first; then each popped node hands its own
  // children to the list before it leaves scope.
  take_children(pending);
  while (!pending.empty()) {
    // Moving out of the vector before pop_back keeps the node alive while it gives up its
    // children; once it has none, its destructor returns at the first check.
    Expr node = std::move(pending.back());
    pending.pop_back();
    node.take_children(pending);
  }
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // The old tree is moved into a local and freed through ~Expr when the block ends, after data_
    // has taken other's content. Moving first also keeps other valid when it is a node inside this
    // tree, because moving the variant moves the owning pointers and vectors, not the nodes they
    // hold.
    Expr old(std::move(*this));
    data_ = std::move(other.data_);
  }
  return *this;
}

Expr& Expr::operator=(const Expr& other) {
  // Copying into a temporary first keeps other intact even when it lies inside this tree; the move
  // assignment then frees the old tree.
  if (this != &other) *this = Expr(other);
  return *this;
}

std::string Expr::display() const {
  std::string out;
  write_display(out);
  return out;
}

void Expr::write_display(std::string& out) const {
  // Separates items with a comma and a space, with nothing after the last item.
  auto write_list = [&out](const std::vector<Expr>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      items[i].write_display(out);
    }
  };
  // Binary, comparison and logical nodes all print as left side, space, operator, space, right
  // side, with no parentheses added; grouping in the text comes only from Bracketed nodes.
  auto binary = [&out](const ExprBox& lhs, std::string_view op, const ExprBox& rhs) {
    child(lhs).write_display(out);
    out += ' ';
    out += op;
    out += ' ';
    child(rhs).write_display(out);
  };
  // Empty writes nothing. ItemRef 42 is written as {@item:42}, since the doubled braces in its
  // format are literal braces, and Hashnum 7 is written as #7.
  std::visit(Overload{
                 [](const Empty&) {},
                 [&](const Int& n) { out += std::to_string(n.value); },
                 [&](const Float& n) { write_float_canonical(out, n.value); },
                 [&](const String& n) {
                   // The string value goes between double quotes exactly as it is stored.
                   out += '"';
                   out += n.value;
                   out += '"';
                 },
                 [&](const Boolean& n) { out += n.value ? "true" : "false"; },
                 [&](const FuncCall& n) {
                   out += function_text(n.func);
                   out += '(';
                   write_list(n.args);
                   out += ')';
                 },
                 [&](const Ident& n) { out += n.name; },
                 [&](const ItemRef& n) { out += fmt::format("{{@item:{}}}", n.id); },
                 [&](const Var& n) {
                   out += '{';
                   out += n.name;
                   out += '}';
                 },
                 [&](const List& n) {
                   out += '[';
                   write_list(n.elements);
                   // "[1, x]" would read back with "x]" as one identifier.
                   if (!n.elements.empty() && ends_with_identifier(n.elements.back())) out += ' ';
                   out += ']';
                 },
                 [&](const Hashnum& n) { out += fmt::format("#{}", n.value); },
                 [&](const Bracketed& n) {
                   out += '(';
                   child(n.inner).write_display(out);
                   out += ')';
                 },
                 [&](const UnOp& n) {
                   // A space always follows the operator, so Not over x is written "not x" and Neg
                   // over 3 is written "- 3".
                   out += op_text(n.op);
                   out += ' ';
                   child(n.value).write_display(out);
                 },
                 [&](const BinOp& n) { binary(n.lhs, op_text(n.op), n.rhs); },
                 [&](const ComparisonOp& n) { binary(n.lhs, op_text(n.op), n.rhs); },
                 [&](const LogicalOp& n) { binary(n.lhs, op_text(n.op), n.rhs); },
             },
             data_);
}

std::string Expr::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

void Expr::write_debug(std::string& out) const {
  // Unlike the canonical form, the debug list is wrapped in square brackets.
  auto write_list = [&out](const std::vector<Expr>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      items[i].write_debug(out);
    }
    out += ']';
  };
  // Builds the struct-like form shared by the three binary kinds, using the node kind's name and
  // the operator's variant name.
  auto binary = [&out](std::string_view name, const ExprBox& lhs, std::string_view op, const ExprBox& rhs) {
    out += name;
    out += " { lhs: ";
    child(lhs).write_debug(out);
    out += ", op: ";
    out += op;
    out += ", rhs: ";
    child(rhs).write_debug(out);
    out += " }";
  };
  std::visit(Overload{
                 [&](const Empty&) { out += "Empty"; },
                 [&](const Int& n) { out += fmt::format("Int({})", n.value); },
                 [&](const Float& n) {
                   out += "Float(";
                   write_float_debug(out, n.value);
                   out += ')';
                 },
                 [&](const String& n) {
                   out += "String(";
                   // Strings and names go through write_debug_quoted, not the bare quotes used by
                   // the canonical form.
                   write_debug_quoted(out, n.value);
                   out += ')';
                 },
                 [&](const Boolean& n) { out += n.value ? "Boolean(true)" : "Boolean(false)"; },
                 [&](const FuncCall& n) {
                   out += "FuncCall { func: ";
                   // The variant name is used here, so countpct shows as CountPercent.
                   out += function_name(n.func);
                   out += ", args: ";
                   write_list(n.args);
                   out += " }";
                 },
                 [&](const Ident& n) {
                   out += "Ident(";
                   write_debug_quoted(out, n.name);
                   out += ')';
                 },
                 [&](const ItemRef& n) { out += fmt::format("ItemRef({})", n.id); },
                 [&](const Var& n) {
                   out += "Var(";
                   write_debug_quoted(out, n.name);
                   out += ')';
                 },
                 [&](const List& n) {
                   out += "List(";
                   write_list(n.elements);
                   out += ')';
                 },
                 [&](const Hashnum& n) { out += fmt::format("Hashnum({})", n.value); },
                 [&](const Bracketed& n) {
                   out += "Bracketed(";
                   child(n.inner).write_debug(out);
                   out += ')';
                 },
                 [&](const UnOp& n) {
                   // The operand is written before the operator here, the reverse of the canonical
                   // text.
                   out += "UnOp { value: ";
                   child(n.value).write_debug(out);
                   out += ", op: ";
                   out += op_name(n.op);
                   out += " }";
                 },
                 [&](const BinOp& n) { binary("BinOp", n.lhs, op_name(n.op), n.rhs); },
                 [&](const ComparisonOp& n) { binary("ComparisonOp", n.lhs, op_name(n.op), n.rhs); },
                 [&](const LogicalOp& n) { binary("LogicalOp", n.lhs, op_name(n.op), n.rhs); },
             },
             data_);
}

}  // namespace va
