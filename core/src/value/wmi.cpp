/*
 * Converts a WmiVariant into a Value and renders variants as debug text for error messages. Nested
 * arrays are converted without recursion. Each open array has a Frame that collects its converted
 * elements, and a finished Frame becomes an array Value appended to its parent, or returned when
 * it is the root. A NaN float, or a variant that is neither a scalar, a string nor an array, stops
 * the conversion with a WmiError; the latter kind carries the variant's debug text.
 */
#include "core/src/value/wmi.hpp"

#include <cmath>
#include <type_traits>

#include "core/src/value/float_text.hpp"
#include "core/src/value/value.hpp"

namespace va {
namespace {

// Only the quote and the backslash are escaped; every other byte, control bytes included, is
// copied as is.
void put_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Arrays nested deeper than this are shown as "[..]": the text is only ever
// part of an error message.
constexpr int kDebugDepth = 16;

// Integers are named by signedness and byte size, so a signed 4-byte 7 reads I4(7) and an unsigned
// 1-byte 200 reads UI1(200). bool is matched before the integral branch because it is itself an
// integral type.
void put_debug(std::string& out, const WmiVariant& v, int depth) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, WmiVariant::Empty>) {
          out += "Empty";
        } else if constexpr (std::is_same_v<T, WmiVariant::Null>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "String(";
          put_quoted(out, x);
          out += ")";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += std::is_same_v<T, float> ? "R4(" : "R8(";
          write_float_debug(out, double(x));
          out += ")";
        } else if constexpr (std::is_integral_v<T>) {
          out += std::is_signed_v<T> ? "I" : "UI";
          out += std::to_string(sizeof(T));
          out += "(";
          out += std::to_string(x);
          out += ")";
        } else if constexpr (std::is_same_v<T, WmiVariant::Array>) {
          // The same cap also bounds this recursion.
          if (depth >= kDebugDepth) {
            out += "Array([..])";
            return;
          }
          out += "Array([";
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (k) out += ", ";
            put_debug(out, x[k], depth + 1);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, WmiVariant::EmbeddedObject>) {
          out += "Object(";
          put_quoted(out, x.description);
          out += ")";
        } else {
          out += "Unknown(";
          put_quoted(out, x.description);
          out += ")";
        }
      },
      v.data);
}

struct Frame {
  const WmiVariant::Array* items;
  std::size_t next;
  // Converted elements of items, with space reserved for its size when the frame opens.
  Array out;
};

}  // namespace

std::string WmiVariant::debug() const {
  std::string out;
  put_debug(out, *this, 0);
  return out;
}

std::string WmiError::display() const {
  // NaN gets a fixed message; every other error quotes the variant's debug text.
  if (code == Code::NanFloat) return "invalid value: floating point `NaN`, expected any valid JSON value";
  return "Invalid variant " + variant_debug + " during deserialization";
}

std::expected<Value, WmiError> Value::from_wmi_variant(const WmiVariant& variant) {
  // Nested arrays are walked with an explicit stack.
  std::vector<Frame> stack;
  const WmiVariant* current = &variant;
  for (;;) {
    Value v;
    // An array only opens a frame here. Its elements are taken one at a time by the loop below,
    // which closes an empty array at once.
    if (auto* arr = std::get_if<WmiVariant::Array>(&current->data)) {
      stack.push_back(Frame{arr, 0, {}});
      stack.back().out.reserve(arr->size());
    } else {
      std::optional<WmiError> error;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, WmiVariant::Empty> || std::is_same_v<T, WmiVariant::Null>) {
              v = Value::null();
            } else if constexpr (std::is_same_v<T, std::string>) {
              v = Value::from_string(std::string_view(x));
            } else if constexpr (std::is_same_v<T, bool>) {
              v = Value::from_bool(x);
            } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
              if (std::isnan(x)) {
                error = WmiError{WmiError::Code::NanFloat, {}};
              } else {
                v = Value::from_f64(double(x));
              }
            } else if constexpr (std::is_same_v<T, uint64_t>) {
              // Above the signed range the nearest double keeps the magnitude.
              if (x > uint64_t(INT64_MAX)) {
                // The largest uint64_t, 18446744073709551615, becomes the double 2^64, one above
                // it.
                v = Value::from_f64(double(x));
              } else {
                v = Value::from_i64(int64_t(x));
              }
            } else if constexpr (std::is_integral_v<T>) {
              v = Value::from_i64(int64_t(x));
            } else if constexpr (std::is_same_v<T, WmiVariant::Array>) {
              // handled above
            } else {
              std::string d;
              put_debug(d, *current, 0);
              error = WmiError{WmiError::Code::InvalidVariant, std::move(d)};
            }
          },
          current->data);
      // An error returns at once and drops every partly built array.
      if (error) return std::unexpected(std::move(*error));
      // A scalar root needs no frame and is the whole result.
      if (stack.empty()) return v;
      stack.back().out.push_back(std::move(v));
    }
    // Close every finished array, then move to the next element.
    for (;;) {
      // The stack is never empty here: either an array frame was just pushed, or a scalar was
      // stored into the existing top.
      Frame& top = stack.back();
      if (top.next < top.items->size()) {
        current = &(*top.items)[top.next++];
        break;
      }
      Value done = Value::from_vec(std::move(top.out));
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().out.push_back(std::move(done));
    }
  }
}

}  // namespace va
