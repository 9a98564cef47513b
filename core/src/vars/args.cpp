/*
 * Reads a source's typed fields out of its argument map. Every reader starts from arg_value, then
 * asks the Value for one kind and copies or converts it, so the result never points into the map.
 * The list and pair readers put a default in place of each element of the wrong kind, so the
 * output always has as many entries as the Array. compile_regex does not touch the map and is
 * called with a pattern already read.
 */
#include "core/src/vars/args.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/src/console/console.hpp"

namespace va {

const Value& arg_value(const Object& args, std::string_view key) {
  // A function-local static is built once, and its construction is thread-safe. A missing key can
  // therefore be returned by reference without the reference dangling.
  static const Value null;
  const Value* v = args.find(key);
  return v ? *v : null;
}

std::optional<StringWithVars> template_arg(const Object& args, std::string_view key) {
  return StringWithVars::from_value(arg_value(args, key));
}

StringWithVars template_arg_or_empty(const Object& args, std::string_view key) {
  return StringWithVars::from_value_or_empty(arg_value(args, key));
}

std::optional<Text> text_arg(const Object& args, std::string_view key) {
  // The Text is copied out, because `t` points into the argument map.
  if (const Text* t = arg_value(args, key).as_text()) return *t;
  return std::nullopt;
}

Text text_arg_or_empty(const Object& args, std::string_view key) {
  return text_arg(args, key).value_or(Text());
}

std::optional<bool> bool_arg(const Object& args, std::string_view key) {
  return arg_value(args, key).as_bool();
}

void report_bad_arg_type(std::string_view key) {
  // Called on the scheduler's thread: the line must never wait for a reader.
  console::write_line(console::Stream::Out, fmt::format("Bad type for arg {}\n", key));
}

std::optional<std::vector<StringWithVars>> template_list_arg(const Object& args, std::string_view key) {
  const Array* array = arg_value(args, key).as_array();
  if (!array) return std::nullopt;
  std::vector<StringWithVars> out;
  out.reserve(array->size());
  // Each element gives exactly one template, so positions line up with the Array: ["a", 5] gives
  // the templates "a" and "".
  for (const Value& v : *array) out.push_back(StringWithVars::from_value_or_empty(v));
  return out;
}

std::optional<std::vector<Text>> text_list_arg(const Object& args, std::string_view key) {
  const Array* array = arg_value(args, key).as_array();
  if (!array) return std::nullopt;
  std::vector<Text> out;
  out.reserve(array->size());
  for (const Value& v : *array) {
    const Text* t = v.as_text();
    out.push_back(t ? *t : Text());
  }
  return out;
}

std::vector<TemplatePair> collect_arg_pairs(std::span<const Value> elements) {
  std::vector<TemplatePair> out;
  out.reserve(elements.size());
  for (const Value& element : elements) {
    // as_pair is asked of each element, and anything it rejects falls to the else branch.
    if (auto pair = element.as_pair()) {
      out.emplace_back(StringWithVars::from_value_or_empty(pair->first),
                       StringWithVars::from_value_or_empty(pair->second));
    } else {
      // A pair of two empty templates keeps the output index equal to the element index.
      out.emplace_back();
    }
  }
  return out;
}

std::optional<std::vector<TemplatePair>> pairs_arg(const Object& args, std::string_view key) {
  const Array* array = arg_value(args, key).as_array();
  if (!array) return std::nullopt;
  return collect_arg_pairs(*array);
}

std::optional<Object> object_arg(const Object& args, std::string_view key) {
  if (const Object* o = arg_value(args, key).as_object()) return *o;
  return std::nullopt;
}

std::expected<std::shared_ptr<const re2::RE2>, FieldError> compile_regex(std::string_view pattern) {
  RE2::Options options;
  // Turning off RE2 logging means a bad pattern is reported only through ok() and the BadRegex
  // result.
  options.set_log_errors(false);
  // The StringPiece is built from data and size, so the pattern needs no terminating NUL. The
  // shared_ptr lets copies of a record share one compiled expression.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(FieldError::bad_regex());
  return re;
}

}  // namespace va
