// The expression language of calculated items: the tree `Expr`, its operator
// and function enumerations, the parser `Expr::parse` and the two text forms.
//
// The agent never evaluates expressions. It parses them (which checks and
// normalises the text) and hands the tree on; on the wire a tree travels as its
// canonical text (`display()`), which the receiver parses back. `debug()` is
// the diagnostic form for log records only.
//
// Trees from the parser are at most `kMaxDepth` levels deep, so the recursive
// walks below (copy, compare, print) stay shallow; destroying a tree never
// recurses, whatever its depth.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/util/display.hpp"  // fmt "{}" of Expr (canonical text) and the errors

namespace va {

enum class ArithOp : uint8_t { Add = 0, Sub, Mult, Div, Neg, Not };
enum class CompareOp : uint8_t { Eq = 0, Gt, GtEq, Lt, LtEq, NotEq };
enum class LogicOp : uint8_t { And = 0, Or };

// The order is part of the language's definition (IsError before Hour): never reorder.
enum class ExprFunction : uint8_t {
  Ancestors = 0,
  Contains,
  Count,
  CountPercent,
  DayOfMonth,
  DayOfWeek,
  Descendants,
  EvalScript,
  EventData,
  HasEventData,
  IsError,
  Hour,
  Last,
  ListContains,
  ListLen,
};

// Operator texts as written in expressions ("+", "<>", "and", "not", ...).
std::string_view op_text(ArithOp op);
std::string_view op_text(CompareOp op);
std::string_view op_text(LogicOp op);
// Variant names as shown in the diagnostic form ("Add", "NotEq", "Or").
std::string_view op_name(ArithOp op);
std::string_view op_name(CompareOp op);
std::string_view op_name(LogicOp op);

// The text name of a function ("countpct") and its variant name ("CountPercent").
std::string_view function_text(ExprFunction f);
std::string_view function_name(ExprFunction f);

// Where and why the grammar match failed. `display()` gives the six-line
// report: an arrow with line:column, the offending line, a caret under the
// column and the message (the error's own, or built from the rule lists).
struct GrammarError {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  std::string line_text;   // without its line break
  std::vector<std::string> positives;
  std::vector<std::string> negatives;
  std::optional<std::string> message;

  // Builds the error for byte offset `pos` of `input`.
  static GrammarError at(std::string_view input, std::size_t pos, std::vector<std::string> positives,
                         std::vector<std::string> negatives);
  static GrammarError custom(std::string_view input, std::size_t pos, std::string message);

  std::string message_text() const;
  std::string display() const;
  bool operator==(const GrammarError&) const = default;
};

class ExprError {
 public:
  enum class Kind : uint8_t {
    Parse = 0,
    UnknownFunction,
    InvalidFunctionArgument,
    MissingArgument,
    MissingCacheEntry,
    NoFunctionCache,
    Execution,
  };

  static ExprError parse(GrammarError e);
  static ExprError unknown_function(std::string name);
  static ExprError invalid_function_argument(std::string text);
  static ExprError missing_argument(std::string text);
  static ExprError missing_cache_entry(ExprFunction f);
  static ExprError no_function_cache();
  static ExprError execution(std::string text);

  Kind kind() const { return kind_; }
  // The positional error of `Parse`, else null.
  const GrammarError* grammar() const { return grammar_.get(); }
  // The text payload of the kinds that carry one (for UnknownFunction: the name as written).
  const std::string& text() const { return text_; }
  std::optional<ExprFunction> function() const { return function_; }

  std::string display() const;
  friend bool operator==(const ExprError& a, const ExprError& b) {
    bool same_grammar = a.grammar_ == b.grammar_ || (a.grammar_ && b.grammar_ && *a.grammar_ == *b.grammar_);
    return a.kind_ == b.kind_ && same_grammar && a.text_ == b.text_ && a.function_ == b.function_;
  }

 private:
  explicit ExprError(Kind kind) : kind_(kind) {}

  Kind kind_;
  // Shared and behind a pointer: errors travel up every level of the parse,
  // so they are kept small (the parser's stack use per level depends on it).
  std::shared_ptr<const GrammarError> grammar_;
  std::string text_;
  std::optional<ExprFunction> function_;
};

// The function of a text name; exact, lower case only. Anything else gives
// UnknownFunction holding the text.
std::expected<ExprFunction, ExprError> function_from_name(std::string_view name);

class Expr;

// A single owned child with value semantics (deep copy, deep compare).
class ExprBox {
 public:
  ExprBox();
  ExprBox(Expr e);  // NOLINT: implicit, so trees can be written as literals
  ExprBox(const ExprBox& other);
  ExprBox(ExprBox&&) noexcept = default;
  ExprBox& operator=(const ExprBox& other);
  ExprBox& operator=(ExprBox&&) noexcept = default;
  ~ExprBox();

  const Expr& operator*() const { return *ptr_; }
  const Expr* operator->() const { return ptr_.get(); }
  Expr& operator*() { return *ptr_; }
  Expr* operator->() { return ptr_.get(); }
  bool has_value() const { return ptr_ != nullptr; }
  // Moves the child out, leaving the box empty (used to free trees without recursion).
  std::unique_ptr<Expr> release() { return std::move(ptr_); }

  friend bool operator==(const ExprBox& a, const ExprBox& b);

 private:
  std::unique_ptr<Expr> ptr_;
};

class Expr {
 public:
  // The variant index is the node kind's position in the language's definition.
  enum class Kind : uint8_t {
    Empty = 0,
    Int,
    Float,
    String,
    Boolean,
    FuncCall,
    Ident,
    ItemRef,
    Var,
    List,
    Hashnum,
    Bracketed,
    UnOp,
    BinOp,
    ComparisonOp,
    LogicalOp,
  };

  // Trees deeper than this (counting the root as level 1) are refused by the parser.
  static constexpr std::size_t kMaxDepth = 256;

  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Int {
    int64_t value;
    bool operator==(const Int&) const = default;
  };
  struct Float {
    double value;
    bool operator==(const Float&) const = default;
  };
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  struct Boolean {
    bool value;
    bool operator==(const Boolean&) const = default;
  };
  struct FuncCall {
    ExprFunction func;
    std::vector<Expr> args;
    bool operator==(const FuncCall&) const;
  };
  struct Ident {
    std::string name;
    bool operator==(const Ident&) const = default;
  };
  struct ItemRef {
    int64_t id;
    bool operator==(const ItemRef&) const = default;
  };
  struct Var {
    std::string name;
    bool operator==(const Var&) const = default;
  };
  struct List {
    std::vector<Expr> elements;
    bool operator==(const List&) const;
  };
  struct Hashnum {
    uint64_t value;
    bool operator==(const Hashnum&) const = default;
  };
  struct Bracketed {
    ExprBox inner;
    bool operator==(const Bracketed&) const = default;
  };
  struct UnOp {
    ExprBox value;
    ArithOp op;
    bool operator==(const UnOp&) const = default;
  };
  struct BinOp {
    ExprBox lhs;
    ArithOp op;
    ExprBox rhs;
    bool operator==(const BinOp&) const = default;
  };
  struct ComparisonOp {
    ExprBox lhs;
    CompareOp op;
    ExprBox rhs;
    bool operator==(const ComparisonOp&) const = default;
  };
  struct LogicalOp {
    ExprBox lhs;
    LogicOp op;
    ExprBox rhs;
    bool operator==(const LogicalOp&) const = default;
  };

  using Data = std::variant<Empty, Int, Float, String, Boolean, FuncCall, Ident, ItemRef, Var, List, Hashnum,
                            Bracketed, UnOp, BinOp, ComparisonOp, LogicalOp>;

  Expr() = default;  // Empty
  // Implicit on purpose: a node converts to a tree.
  Expr(Empty node) : data_(std::move(node)) {}         // NOLINT
  Expr(Int node) : data_(std::move(node)) {}           // NOLINT
  Expr(Float node) : data_(std::move(node)) {}         // NOLINT
  Expr(String node) : data_(std::move(node)) {}        // NOLINT
  Expr(Boolean node) : data_(std::move(node)) {}       // NOLINT
  Expr(FuncCall node) : data_(std::move(node)) {}      // NOLINT
  Expr(Ident node) : data_(std::move(node)) {}         // NOLINT
  Expr(ItemRef node) : data_(std::move(node)) {}       // NOLINT
  Expr(Var node) : data_(std::move(node)) {}           // NOLINT
  Expr(List node) : data_(std::move(node)) {}          // NOLINT
  Expr(Hashnum node) : data_(std::move(node)) {}       // NOLINT
  Expr(Bracketed node) : data_(std::move(node)) {}     // NOLINT
  Expr(UnOp node) : data_(std::move(node)) {}          // NOLINT
  Expr(BinOp node) : data_(std::move(node)) {}         // NOLINT
  Expr(ComparisonOp node) : data_(std::move(node)) {}  // NOLINT
  Expr(LogicalOp node) : data_(std::move(node)) {}     // NOLINT
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  // Assignment and destruction free the old tree without recursion.
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  // Parses an expression text. Pure: no state is kept between calls.
  static std::expected<Expr, ExprError> parse(std::string_view text);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  const Data& data() const { return data_; }
  Data& data() { return data_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }

  // The canonical text: the wire form, parsed back by `parse`.
  std::string display() const;
  void write_display(std::string& out) const;
  // The diagnostic text for log records, e.g. BinOp { lhs: Int(1), op: Add, rhs: Ident("x") }.
  std::string debug() const;
  void write_debug(std::string& out) const;

  friend bool operator==(const Expr& a, const Expr& b) { return a.data_ == b.data_; }

 private:
  // Moves every direct child into `out`, leaving this node without children.
  void take_children(std::vector<Expr>& out);

  Data data_;
};

inline ExprBox::ExprBox() = default;
inline ExprBox::ExprBox(Expr e) : ptr_(std::make_unique<Expr>(std::move(e))) {}
inline ExprBox::ExprBox(const ExprBox& other)
    : ptr_(other.ptr_ ? std::make_unique<Expr>(*other.ptr_) : nullptr) {}
inline ExprBox& ExprBox::operator=(const ExprBox& other) {
  if (this != &other) ptr_ = other.ptr_ ? std::make_unique<Expr>(*other.ptr_) : nullptr;
  return *this;
}
inline ExprBox::~ExprBox() = default;
inline bool operator==(const ExprBox& a, const ExprBox& b) {
  if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
  return *a.ptr_ == *b.ptr_;
}
inline bool Expr::FuncCall::operator==(const FuncCall& o) const {
  return func == o.func && args == o.args;
}
inline bool Expr::List::operator==(const List& o) const {
  return elements == o.elements;
}

}  // namespace va
