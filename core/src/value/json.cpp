// The JSON reader. It keeps its own stack of open containers instead of
// recursing, and a nesting budget so that hostile input fails cleanly. Given
// a JsonBudget it counts what it builds as it goes (see Counts below).
#include "core/src/value/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"

namespace va {

std::string_view JsonError::reason() const {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    case Code::OutOfMemory: return "not enough memory";
    case Code::Stopped: return "stopped";
  }
  return "unknown JSON error";
}

std::string JsonError::display() const {
  std::string out(reason());
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

using Code = JsonError::Code;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Thrown inside the reader only; deserialize_json turns it into a value.
struct Failure {
  Code code;
  std::size_t offset;  // bytes consumed when the reader stopped
};

// An array or object being read. Object members are gathered as entries,
// so that the object is made from them without another copy.
struct Open {
  bool object;
  Array items;
  std::vector<ObjectEntry> entries;
  Text key;
};

// Values read between two reports to the budget.
constexpr unsigned kCheckEvery = 1024;
// Growth beyond which the budget is told at once: a long text or a large
// buffer is refused before it is made.
constexpr std::size_t kTellFrom = std::size_t{64} << 10;
// What the allocator adds to every block it hands out.
constexpr std::size_t kAllocBytes = 16;
// The shared block of an array (count, flag and the vector).
constexpr std::size_t kArrayBlockBytes = 48 + kAllocBytes;
// The header of an object's block.
constexpr std::size_t kObjectHeaderBytes = 24;

// The bytes a text of `n` bytes holds: its count, size, bytes and a NUL.
constexpr std::size_t text_bytes(std::size_t n) {
  return n == 0 ? 0 : 16 + n + 1 + kAllocBytes;
}

// Counted readings report to a budget; the others compile every count away.
template <bool kCounted>
class Reader {
 public:
  explicit Reader(std::string_view s, JsonBudget* budget = nullptr) : s_(s), budget_(budget) {}

  Value read() {
    std::vector<Open> stack;
    int budget = kJsonDepthBudget;
    Value v;
    enum class Step { Value, Key } step = Step::Value;
    for (;;) {
      if (step == Step::Key) {
        // At a key: whitespace skipped, input not at its end.
        if (s_[i_] != '"') fail_here(Code::KeyMustBeAString);
        ++i_;
        stack.back().key = read_string();
        skip_ws();
        if (at_end()) fail_eof(Code::EofWhileParsingObject);
        if (s_[i_] != ':') fail_here(Code::ExpectedColon);
        ++i_;
        step = Step::Value;
        continue;
      }
      if (step == Step::Value) {
        skip_ws();
        if (at_end()) fail_eof(Code::EofWhileParsingValue);
        const char c = s_[i_];
        if (c == '[' || c == '{') {
          if (--budget == 0) fail_here(Code::RecursionLimitExceeded);
          ++i_;
          const bool object = c == '{';
          skip_ws();
          if (at_end()) fail_eof(object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
          if (s_[i_] == (object ? '}' : ']')) {
            ++i_;
            ++budget;
            if (object) {
              v = Value::from_object(Object());
            } else {
              grow(kArrayBlockBytes);
              v = Value::from_vec(Array());
            }
          } else {
            stack.push_back(Open{object, {}, {}, {}});
            step = object ? Step::Key : Step::Value;
            continue;
          }
        } else {
          v = read_scalar();
        }
      }
      // A value is complete: hand it to the innermost open container.
      for (;;) {
        tick();
        if (stack.empty()) {
          skip_ws();
          if (!at_end()) fail_here(Code::TrailingCharacters);
          settle();
          return v;
        }
        Open& top = stack.back();
        if (top.object) {
          make_room(top.entries);
          top.entries.push_back(ObjectEntry{std::move(top.key), std::move(v)});
        } else {
          make_room(top.items);
          top.items.push_back(std::move(v));
        }
        skip_ws();
        if (at_end()) fail_eof(top.object ? Code::EofWhileParsingObject : Code::EofWhileParsingList);
        const char close = top.object ? '}' : ']';
        if (s_[i_] == ',') {
          ++i_;
          skip_ws();
          if (at_end()) fail_eof(Code::EofWhileParsingValue);
          if (s_[i_] == close) fail_here(Code::TrailingComma);
          step = top.object ? Step::Key : Step::Value;
          break;
        }
        if (s_[i_] != close)
          fail_here(top.object ? Code::ExpectedObjectCommaOrEnd : Code::ExpectedListCommaOrEnd);
        ++i_;
        ++budget;
        v = top.object ? close_object(top.entries) : close_array(top.items);
        stack.pop_back();
      }
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  // Fails at the byte under the cursor (counted as read).
  [[noreturn]] void fail_here(Code code) { throw Failure{code, i_ + 1}; }
  [[noreturn]] void fail_eof(Code code) { throw Failure{code, s_.size()}; }

  // --- Counts: `held_` is what the value built so far holds, as the reader
  // knows it, and `told_` what the budget last heard.

  // `bytes` more held, counted before they are allocated.
  void grow(std::size_t bytes) {
    if constexpr (kCounted) {
      held_ += bytes;
      if (held_ > told_ && held_ - told_ >= kTellFrom) tell();
    }
  }
  void shrink(std::size_t bytes) {
    if constexpr (kCounted) held_ -= std::min(bytes, held_);
  }
  // One more value read.
  void tick() {
    if constexpr (kCounted) {
      if (++values_ % kCheckEvery == 0) tell();
    }
  }
  void tell() {
    if (budget_->must_stop()) throw Failure{Code::Stopped, i_};
    if (!budget_->hold(held_)) throw Failure{Code::OutOfMemory, i_};
    told_ = held_;
  }
  // The value is whole: the budget holds exactly what it counted.
  void settle() {
    if constexpr (kCounted) {
      if (held_ != told_ && !budget_->hold(held_)) throw Failure{Code::OutOfMemory, i_};
    }
  }

  // A vector about to take one more element grows as it would by itself,
  // but counted first.
  template <typename T>
  void make_room(std::vector<T>& v) {
    if constexpr (kCounted) {
      if (v.size() < v.capacity()) return;
      const std::size_t old = v.capacity();
      const std::size_t next = old == 0 ? 1 : old * 2;
      grow(next * sizeof(T) + kAllocBytes);
      v.reserve(next);
      if (old != 0) shrink(old * sizeof(T) + kAllocBytes);
    }
  }
  // The same for a string about to take `n` more bytes.
  void make_room(std::string& out, std::size_t n) {
    if constexpr (kCounted) {
      if (out.capacity() - out.size() >= n) return;
      const std::size_t old = out.capacity();
      const std::size_t next = std::max(old * 2, out.size() + n);
      grow(next + 1 + kAllocBytes);
      out.reserve(next);
      if (old > std::string().capacity()) shrink(old + 1 + kAllocBytes);
    }
  }

  // The array keeps its vector as it is, in a block of its own.
  Value close_array(Array& items) {
    grow(kArrayBlockBytes);
    return Value::from_vec(std::move(items));
  }
  // The object's block is made beside the entries (and a sort's buffer when
  // the keys do not ascend), which then go.
  Value close_object(std::vector<ObjectEntry>& entries) {
    const std::size_t n = entries.size();
    const std::size_t gathered = entries.capacity() * sizeof(ObjectEntry) + kAllocBytes;
    const std::size_t block = kObjectHeaderBytes + n * sizeof(ObjectEntry) + kAllocBytes;
    grow(block + n * sizeof(ObjectEntry));
    // Later duplicates of a key replace earlier ones (stable sort, last wins).
    Value v = Value::from_object(Object::take_entries(std::span<ObjectEntry>(entries)));
    std::vector<ObjectEntry>().swap(entries);
    shrink(gathered + n * sizeof(ObjectEntry));
    return v;
  }

  Value read_scalar() {
    const char c = s_[i_];
    switch (c) {
      case 'n': expect_ident("null"); return Value::null();
      case 't': expect_ident("true"); return Value::from_bool(true);
      case 'f': expect_ident("false"); return Value::from_bool(false);
      case '"': ++i_; return Value::from_string(read_string());
      default: break;
    }
    if (c == '-' || is_digit(c)) return read_number();
    fail_here(Code::ExpectedSomeValue);
  }

  void expect_ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fail_eof(Code::EofWhileParsingValue);
      if (s_[i_] != word[k]) fail_here(Code::ExpectedSomeIdent);
      ++i_;
    }
  }

  Value read_number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (at_end()) fail_eof(Code::EofWhileParsingValue);
    if (s_[i_] == '0') {
      ++i_;
      if (!at_end() && is_digit(s_[i_])) fail_here(Code::InvalidNumber);
    } else if (is_digit(s_[i_])) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      fail_here(Code::InvalidNumber);
    }
    bool integer = true;
    if (!at_end() && s_[i_] == '.') {
      integer = false;
      ++i_;
      read_digits();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      read_digits();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (integer) {
      if (text == "-0") return Value::from_f64(-0.0);
      int64_t n = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value::from_i64(n);
      // Beyond the signed 64-bit range: the nearest double, never a wrapped integer.
    }
    return Value::from_f64(parse_double(text));
  }

  // At least one digit, then all that follow.
  void read_digits() {
    if (at_end()) fail_eof(Code::EofWhileParsingValue);
    if (!is_digit(s_[i_])) fail_here(Code::InvalidNumber);
    while (!at_end() && is_digit(s_[i_])) ++i_;
  }

  double parse_double(std::string_view text) {
    double x = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc()) {
      if (std::isinf(x)) throw Failure{Code::NumberOutOfRange, i_};
      return x;
    }
    // Out of range: too large fails, too small is a (signed) zero.
    if (magnitude_exponent(text) > 0) throw Failure{Code::NumberOutOfRange, i_};
    return text[0] == '-' ? -0.0 : 0.0;
  }

  // Rough decimal exponent of a well-formed JSON number whose mantissa is not
  // zero: positive when the number is at least 1.
  static int64_t magnitude_exponent(std::string_view text) {
    std::size_t k = text[0] == '-' ? 1 : 0;
    int64_t place = 0;
    bool seen = false;
    for (; k < text.size() && is_digit(text[k]); ++k) {
      if (text[k] != '0') seen = true;
      if (seen) ++place;
    }
    if (k < text.size() && text[k] == '.') {
      for (++k; k < text.size() && is_digit(text[k]); ++k) {
        if (seen) continue;
        if (text[k] != '0') {
          seen = true;
        } else {
          --place;
        }
      }
    }
    int64_t exp = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      const bool neg = text[k] == '-';
      if (text[k] == '+' || text[k] == '-') ++k;
      for (; k < text.size(); ++k) {
        if (exp < 1'000'000'000) exp = exp * 10 + (text[k] - '0');
      }
      if (neg) exp = -exp;
    }
    return place + exp;
  }

  // After the opening quote; consumes the closing quote. A text without
  // escapes is made straight from the input.
  Text read_string() {
    const std::size_t first = i_;
    skip_plain();
    const std::string_view raw = s_.substr(first, i_ - first);
    check_utf8(raw, first);
    if (at_end()) fail_eof(Code::EofWhileParsingString);
    if (s_[i_] == '"') {
      ++i_;
      grow(text_bytes(raw.size()));
      return Text(raw);
    }
    std::string out;
    make_room(out, raw.size());
    out += raw;
    for (;;) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        grow(text_bytes(out.size()));
        Text text(out);
        const std::size_t buffer = out.capacity();
        std::string().swap(out);
        if (buffer > std::string().capacity()) shrink(buffer + 1 + kAllocBytes);
        return text;
      }
      if (c != '\\') fail_here(Code::ControlCharacterWhileParsingString);
      ++i_;
      if (at_end()) fail_eof(Code::EofWhileParsingString);
      make_room(out, 4);
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': read_unicode_escape(out); break;
        default: --i_; fail_here(Code::InvalidEscape);
      }
      const std::size_t run = i_;
      skip_plain();
      const std::string_view more = s_.substr(run, i_ - run);
      check_utf8(more, run);
      make_room(out, more.size());
      out += more;
      if (at_end()) fail_eof(Code::EofWhileParsingString);
    }
  }

  // Past the bytes a string holds as they are.
  void skip_plain() {
    while (!at_end()) {
      const auto c = uint8_t(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
  }
  // `raw` starts at `at` of the input.
  void check_utf8(std::string_view raw, std::size_t at) {
    const std::size_t valid = utf8_valid_prefix(raw);
    if (valid != raw.size()) throw Failure{Code::InvalidUnicodeCodePoint, at + valid + 1};
  }

  uint32_t read_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_eof(Code::EofWhileParsingString);
      const int h = hex_value(s_[i_]);
      if (h < 0) fail_here(Code::InvalidEscape);
      v = (v << 4) | uint32_t(h);
      ++i_;
    }
    return v;
  }

  // After "\u".
  void read_unicode_escape(std::string& out) {
    const uint32_t first = read_hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) {
      // A trailing surrogate with nothing before it is no code point.
      throw Failure{Code::InvalidUnicodeCodePoint, i_};
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    if (at_end()) fail_eof(Code::EofWhileParsingString);
    if (s_[i_] != '\\') fail_here(Code::UnexpectedEndOfHexEscape);
    ++i_;
    if (at_end()) fail_eof(Code::EofWhileParsingString);
    if (s_[i_] != 'u') fail_here(Code::UnexpectedEndOfHexEscape);
    ++i_;
    const uint32_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) throw Failure{Code::LoneLeadingSurrogateInHexEscape, i_};
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  JsonBudget* budget_;
  std::size_t held_ = 0;
  std::size_t told_ = 0;
  unsigned values_ = 0;
};

JsonError make_error(std::string_view text, const Failure& f) {
  JsonError e{f.code};
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < f.offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++e.line;
      line_start = k + 1;
    }
  }
  e.column = f.offset - line_start;
  return e;
}

}  // namespace

std::expected<Value, JsonError> Value::deserialize_json(std::string_view text) {
  try {
    return Reader<false>(text).read();
  } catch (const Failure& f) {
    return std::unexpected(make_error(text, f));
  }
}

std::expected<Value, JsonError> Value::deserialize_json(std::string_view text, JsonBudget& budget) {
  try {
    return Reader<true>(text, &budget).read();
  } catch (const Failure& f) {
    return std::unexpected(make_error(text, f));
  }
}

}  // namespace va
