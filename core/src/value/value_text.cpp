// Hash feed, debug text, display and plain text, and the compact JSON writer.
// Containers are walked with an explicit stack, never by recursion, so a deep
// value cannot exhaust the thread's stack.
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "core/src/codec/hex.hpp"
#include "core/src/value/debug_quote.hpp"
#include "core/src/value/float_text.hpp"
#include "core/src/value/json.hpp"
#include "core/src/value/siphash.hpp"
#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"

namespace va {

void put_json_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = uint8_t(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(codec::hex_digit(c >> 4));
        out.push_back(codec::hex_digit(c));
    }
  }
  // Flushes the run after the last escaped byte, or the whole input when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
}

namespace {

// One open container of a walk: the container and the index of its next child.
struct Frame {
  const Value* value;
  // Index of the next child to visit; the frame is popped once it equals the container's size, so
  // an empty container opens and closes at once.
  std::size_t next;
};

// Digits are produced lowest first into buf and then copied out in reverse; 24 bytes hold the 20
// digits of the largest magnitude.
void put_i64(std::string& out, int64_t v) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps INT64_MIN exact: its magnitude 9223372036854775808 does
  // not fit in int64_t but does fit in uint64_t.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// Rejects C0 and C1 controls, DEL, the soft hyphen, U+200B to U+200F, the line and paragraph
// separators and U+FEFF.
bool debug_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF)
    return false;
  return true;
}

}  // namespace

void write_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t valid = utf8_valid_prefix(s.substr(i));
    const std::size_t end = i + valid;
    while (i < end) {
      const std::size_t start = i;
      const char32_t cp = utf8_next(s, i);
      switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case 0: out += "\\0"; continue;
        default: break;
      }
      if (debug_printable(cp)) {
        out.append(s.data() + start, i - start);
      } else {
        char buf[16];
        int n = 0;
        char32_t v = cp;
        do {
          buf[n++] = codec::hex_digit(v);
          v >>= 4;
        } while (v != 0);
        out += "\\u{";
        while (n > 0) out.push_back(buf[--n]);
        out.push_back('}');
      }
    }
    if (i < s.size()) {  // a byte that is not UTF-8
      const auto b = uint8_t(s[i++]);
      out += "\\x";
      out.push_back(codec::hex_digit(b >> 4));
      out.push_back(codec::hex_digit(b));
    }
  }
  out.push_back('"');
}

namespace {

// Bytes are never decoded: only ASCII 0x20 to 0x7E is written as is, and every other byte, UTF-8
// lead bytes included, becomes \x with two hex digits.
void put_debug_bytes(std::string& out, std::string_view s) {
  out += "b\"";
  for (const char ch : s) {
    const auto c = uint8_t(ch);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(codec::hex_digit(c >> 4));
      out.push_back(codec::hex_digit(c));
    }
  }
  out.push_back('"');
}

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Bytes: return "Bytes";
    case Value::Kind::String: return "String";
    case Value::Kind::Integer: return "Integer";
    case Value::Kind::Float: return "Float";
    case Value::Kind::Boolean: return "Boolean";
    case Value::Kind::Timestamp: return "Timestamp";
    case Value::Kind::Object: return "Object";
    case Value::Kind::Array: return "Array";
    case Value::Kind::Null: return "Null";
  }
  return "?";
}

// Display text of a kind that is not a container.
void put_display_scalar(std::string& out, const Value& v, bool lossy_bytes) {
  // Containers get only a placeholder here. lossy_bytes decides how bytes that are not valid UTF-8
  // appear: replacement characters when true, the fixed word <bytes> when false.
  switch (v.kind()) {
    case Value::Kind::Bytes: {
      const std::string_view b = *v.as_bytes();
      if (lossy_bytes) {
        append_utf8_lossy(out, b);
      } else if (is_valid_utf8(b)) {
        out += b;
      } else {
        out += "<bytes>";
      }
      return;
    }
    case Value::Kind::String: out += *v.as_str(); return;
    case Value::Kind::Integer: put_i64(out, *v.as_i64()); return;
    case Value::Kind::Float: write_float_display(out, *v.as_f64()); return;
    case Value::Kind::Boolean: out += *v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Timestamp: v.as_datetime()->write_rfc3339(out); return;
    case Value::Kind::Object: out += "<object>"; return;
    case Value::Kind::Array: out += "<array>"; return;
    case Value::Kind::Null: out += "<null>"; return;
  }
}

}  // namespace

// Valid input is taken as a string directly. Otherwise the block holds the header, exactly the
// number of chars utf8_lossy_size predicts and one NUL, so that size must match what
// write_utf8_lossy writes.
Value Value::from_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return from_string(bytes);
  // Written straight into the text's own block, whose size is known first:
  // a text that triples is never held twice on the way.
  const std::size_t size = utf8_lossy_size(bytes);
  Text text;
  void* block = ::operator new(sizeof(Text::Rep) + size + 1);
  text.rep_ = new (block) Text::Rep{{1}, size};
  char* chars = reinterpret_cast<char*>(text.rep_ + 1);
  write_utf8_lossy(chars, bytes);
  chars[size] = '\0';
  return from_string(std::move(text));
}

// Each value starts with its kind, so equal payloads of different kinds diverge. Bytes carry a
// length prefix, and strings and keys end with 0xFF, which valid UTF-8 never contains, so adjacent
// fields cannot run together. Containers feed their size and are then walked depth first, each
// child in full before the next sibling.
void Value::hash(SipHasher13& h) const {
  std::vector<Frame> stack;
  // Writes one value's kind and scalar payload; opens containers.
  auto feed = [&](const Value& v) {
    h.write_u64_le(uint64_t(v.kind()));
    switch (v.kind()) {
      case Kind::Bytes: {
        const std::string_view b = *v.as_bytes();
        h.write_u64_le(b.size());
        h.write(b);
        break;
      }
      case Kind::String:
        h.write(*v.as_str());
        h.write_u8(0xFF);
        break;
      case Kind::Integer: h.write_u64_le(uint64_t(*v.as_i64())); break;
      case Kind::Float: {
        // The whole bit pattern enters the feed, so arguments that differ only
        // in a fraction never share a digest.
        const double x = *v.as_f64();
        // Finite values add their full bit pattern after this sign byte; non-finite ones
        // contribute the sign byte alone.
        h.write_u8(std::signbit(x) ? 1 : 0);
        if (std::isfinite(x)) h.write_u64_le(std::bit_cast<uint64_t>(x));
        break;
      }
      case Kind::Boolean: h.write_u8(*v.as_bool() ? 1 : 0); break;
      case Kind::Timestamp: {
        const DateTime* t = v.as_datetime();
        h.write_u32_le(uint32_t(t->days()));  // days since 1970: distinct per date
        h.write_u32_le(t->secs_of_day());
        h.write_u32_le(t->nanos());
        break;
      }
      case Kind::Object:
        h.write_u64_le(v.as_object()->size());
        stack.push_back({&v, 0});
        break;
      case Kind::Array:
        h.write_u64_le(v.as_array()->size());
        stack.push_back({&v, 0});
        break;
      case Kind::Null: break;
    }
  };
  feed(*this);
  while (!stack.empty()) {
    // f refers into stack, so the index is advanced before feed runs: feed may push a frame,
    // reallocate the vector and leave f dangling.
    Frame& f = stack.back();
    if (const Object* o = f.value->as_object()) {
      if (f.next == o->size()) {
        stack.pop_back();
        continue;
      }
      const ObjectEntry& e = o->entries()[f.next++];
      h.write(e.key.view());
      h.write_u8(0xFF);
      feed(e.value);
    } else {
      const Array& a = *f.value->as_array();
      if (f.next == a.size()) {
        stack.pop_back();
        continue;
      }
      feed(a[f.next++]);
    }
  }
}

uint64_t Value::digest() const {
  SipHasher13 h;
  hash(h);
  return h.finish();
}

// Each value is written as Kind(payload); for instance, an array holding 1 and null gives
// Array([Integer(1), Null]). Null alone takes no parentheses.
void Value::write_debug(std::string& out) const {
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.kind() == Kind::Null) {
      out += "Null";
      return;
    }
    out += kind_name(v.kind());
    out.push_back('(');
    switch (v.kind()) {
      case Kind::Bytes: put_debug_bytes(out, *v.as_bytes()); break;
      case Kind::String: write_debug_quoted(out, *v.as_str()); break;
      case Kind::Integer: put_i64(out, *v.as_i64()); break;
      case Kind::Float: write_float_debug(out, *v.as_f64()); break;
      case Kind::Boolean: out += *v.as_bool() ? "true" : "false"; break;
      case Kind::Timestamp: v.as_datetime()->write_rfc3339(out); break;
      // The parenthesis stays open here; the loop writes "})" or "])" to close the bracket and the
      // parenthesis together after the last child.
      case Kind::Object:
        out.push_back('{');
        stack.push_back({&v, 0});
        return;
      case Kind::Array:
        out.push_back('[');
        stack.push_back({&v, 0});
        return;
      case Kind::Null: break;
    }
    out.push_back(')');
  };
  open(*this);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const Object* o = f.value->as_object()) {
      if (f.next == o->size()) {
        out += "})";
        stack.pop_back();
        continue;
      }
      const ObjectEntry& e = o->entries()[f.next++];
      // f.next was just advanced, so a value above 1 means an earlier entry needs a separator.
      if (f.next > 1) out += ", ";
      write_debug_quoted(out, e.key.view());
      out += ": ";
      open(e.value);
    } else {
      const Array& a = *f.value->as_array();
      if (f.next == a.size()) {
        out += "])";
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ", ";
      open(a[f.next++]);
    }
  }
}

std::string Value::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

void Value::write_display(std::string& out) const {
  put_display_scalar(out, *this, false);
}

std::string Value::display() const {
  std::string out;
  write_display(out);
  return out;
}

// Objects and arrays come out as compact JSON. Scalars use display text, but with bytes decoded
// lossily, so the result is never the <bytes> placeholder.
void Value::write_text(std::string& out) const {
  if (kind() == Kind::Object || kind() == Kind::Array) {
    write_json(out);
  } else {
    put_display_scalar(out, *this, true);
  }
}

std::string Value::to_text() const {
  std::string out;
  write_text(out);
  return out;
}

// Only scalars have a string form. Bytes convert only when valid UTF-8. Numbers, booleans and
// timestamps use their display text. Containers and null give nullopt.
std::optional<Value> Value::to_string_value() const {
  switch (kind()) {
    case Kind::Bytes: {
      const Text& b = *as_bytes_text();
      if (!is_valid_utf8(b.view())) return std::nullopt;
      return Value::from_string(b);
    }
    case Kind::String: return *this;
    case Kind::Integer:
    case Kind::Float:
    case Kind::Boolean:
    case Kind::Timestamp: return Value::from_string(Text(display()));
    case Kind::Object:
    case Kind::Array:
    case Kind::Null: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Room without limit: the plain writer.
struct AnyRoom {
  bool operator()(std::string&, std::size_t) const { return true; }
  static constexpr bool go_on() { return true; }
};

// Room asked of a JsonRoom only when the output would reallocate.
struct AskedRoom {
  Value::JsonRoom& room;
  // Spare capacity is checked first, so make_room is consulted only when appending the needed
  // bytes would grow the string.
  bool operator()(std::string& out, std::size_t needed) const {
    return out.capacity() - out.size() >= needed || room.make_room(out, needed);
  }
  bool go_on() const { return room.go_on(); }
};

// Steps of the walk (and parts of a long text) between two looks at
// whether the writing is to go on.
constexpr unsigned kGoOnEvery = 1024;

// The most one step of the walk writes apart from texts: a separator, a
// bracket and a number or a timestamp.
constexpr std::size_t kStepBytes = 64;
// Long texts are escaped in parts, each at most six times its length.
constexpr std::size_t kEscapePart = std::size_t{16} << 10;

// Each room request names the bytes about to be written: two for the opening quote, six per input
// byte plus one for each part, then one for the closing quote. A refusal stops at once and leaves
// a partly written string in out.
template <typename Room>
bool put_json_string_within(std::string& out, std::string_view s, const Room& room) {
  if (!room(out, 2)) return false;
  out.push_back('"');
  if (is_valid_utf8(s)) {
    // Asking per part bounds each request: a 16384-byte part asks for 98305 bytes, not six times
    // the whole text.
    for (std::size_t at = 0; at < s.size(); at += kEscapePart) {
      const std::string_view part = s.substr(at, kEscapePart);
      if (!room(out, part.size() * 6 + 1)) return false;
      put_json_escaped(out, part);
    }
  } else {
    // Bytes, or a text that is not UTF-8 after all: the output stays valid
    // JSON with replacement characters, decoded a part at a time so that
    // the text, up to three times longer so, is never held whole beside it.
    std::string fixed;
    for (std::size_t at = 0; at < s.size();) {
      fixed.clear();
      // The call returns how many input bytes it consumed; the decoded part can be longer, because
      // each bad byte becomes a three-byte replacement character.
      at += append_utf8_lossy_part(fixed, s.substr(at), kEscapePart);
      if (!room(out, fixed.size() * 6 + 1)) return false;
      put_json_escaped(out, fixed);
    }
  }
  if (!room(out, 1)) return false;
  out.push_back('"');
  return true;
}

// Returns false as soon as the room refuses space or go_on says to stop, and out then holds
// unfinished JSON. Scalars other than texts rely on the kStepBytes reserved before each step.
template <typename Room>
bool write_json_within(const Value& root, std::string& out, const Room& room) {
  using Kind = Value::Kind;
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; return true;
      case Kind::Boolean: out += *v.as_bool() ? "true" : "false"; return true;
      case Kind::Integer: put_i64(out, *v.as_i64()); return true;
      case Kind::Float: write_float_json(out, *v.as_f64()); return true;
      case Kind::String: return put_json_string_within(out, *v.as_str(), room);
      case Kind::Bytes: return put_json_string_within(out, *v.as_bytes(), room);
      case Kind::Timestamp:
        out.push_back('"');
        v.as_datetime()->write_rfc3339(out);
        out.push_back('"');
        return true;
      case Kind::Object:
        out.push_back('{');
        stack.push_back({&v, 0});
        return true;
      case Kind::Array:
        out.push_back('[');
        stack.push_back({&v, 0});
        return true;
    }
    return true;
  };
  if (!room(out, kStepBytes) || !open(root)) return false;
  unsigned steps = 0;
  while (!stack.empty()) {
    if (!room(out, kStepBytes)) return false;
    // Counting steps keeps go_on off most iterations: it is asked on steps 1024, 2048 and so on.
    if (++steps % kGoOnEvery == 0 && !room.go_on()) return false;
    Frame& f = stack.back();
    if (const Object* o = f.value->as_object()) {
      if (f.next == o->size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      const ObjectEntry& e = o->entries()[f.next++];
      if (f.next > 1) out.push_back(',');
      if (!put_json_string_within(out, e.key.view(), room)) return false;
      // The key's text may have used up the earlier reserve, so room is asked again before the
      // colon and the value.
      if (!room(out, kStepBytes)) return false;
      out.push_back(':');
      if (!open(e.value)) return false;
    } else {
      const Array& a = *f.value->as_array();
      if (f.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      if (!open(a[f.next++])) return false;
    }
  }
  return true;
}

}  // namespace

// AnyRoom never refuses and always goes on, so the walk's result is dropped.
void Value::write_json(std::string& out) const {
  write_json_within(*this, out, AnyRoom{});
}

bool Value::write_json(std::string& out, JsonRoom& room) const {
  return write_json_within(*this, out, AskedRoom{room});
}

std::string Value::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

}  // namespace va
