#include "core/src/vars/lua_literal.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "core/src/value/float_text.hpp"

namespace va {
namespace {

// A Lua 5.1 quoted string: the lexer rejects raw line ends inside quotes, so
// those are escaped along with the quote and the backslash; every other byte
// is read back as it is.
void write_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

void write_float(double x, std::string& out) {
  if (std::isinf(x)) {
    out += x > 0 ? "math.huge" : "-math.huge";
    return;
  }
  // The display text never has an exponent and reads back to the same
  // number; negative zero prints as -0, which Lua folds to -0.0.
  write_float_display(out, x);
}

// Writes a scalar, or the opening of a container; true when a container with
// members was opened and its members still have to be written.
bool write_head(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Bytes: write_quoted(*value.as_bytes(), out); return false;
    case Value::Kind::String: write_quoted(*value.as_str(), out); return false;
    case Value::Kind::Integer: fmt::format_to(std::back_inserter(out), "{}", *value.as_i64()); return false;
    case Value::Kind::Float: write_float(*value.as_f64(), out); return false;
    case Value::Kind::Boolean: out += *value.as_bool() ? "true" : "false"; return false;
    case Value::Kind::Timestamp: write_quoted(value.as_datetime()->to_rfc3339(), out); return false;
    case Value::Kind::Null: out += "nil"; return false;
    case Value::Kind::Object:
      out += '{';
      if (value.as_object()->empty()) {
        out += '}';
        return false;
      }
      return true;
    case Value::Kind::Array:
      out += '{';
      if (value.as_array()->empty()) {
        out += '}';
        return false;
      }
      return true;
  }
  return false;
}

}  // namespace

void write_lua_literal(const Value& value, std::string& out) {
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  if (write_head(value, out)) stack.push_back({&value, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value* child = nullptr;
    if (const Object* object = top.container->as_object()) {
      // Every field is followed by a comma, the last one included.
      if (top.next > 0) out += ',';
      if (top.next == object->size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      const ObjectEntry& entry = object->entries()[top.next++];
      out += '[';
      write_quoted(entry.key.view(), out);
      out += "] = ";
      child = &entry.value;
    } else {
      const Array& array = *top.container->as_array();
      if (top.next == array.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      child = &array[top.next++];
    }
    if (write_head(*child, out)) stack.push_back({child, 0});
  }
}

std::string to_lua_literal(const Value& value) {
  std::string out;
  write_lua_literal(value, out);
  return out;
}

}  // namespace va
