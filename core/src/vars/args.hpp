// Reading a source's typed arguments from its argument map. Every argument
// reader follows the same rules, which these helpers implement:
//  - a missing key reads as Null;
//  - template and text fields take a String; any other kind gives the empty
//    template/text or nothing, and never fails;
//  - integer fields take an Integer cut to the field's width (low bits kept);
//    any other kind gives the default, and never fails;
//  - enumerations are written as the exact variant name; a present value that
//    is not a String prints "Bad type for arg <key>" to standard output and
//    fails with BadFieldType; an unknown name fails with EnumParse or gives a
//    default, and a missing key gives a default or counts as a wrong type, as
//    each field chooses;
//  - list fields take an Array, pair lists go through collect_arg_pairs, map
//    fields take an Object; any other kind gives nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/string_with_vars.hpp"

namespace re2 {
class RE2;
}

namespace va {

using TemplatePair = std::pair<StringWithVars, StringWithVars>;

// The value under `key`, or Null when the key is missing.
const Value& arg_value(const Object& args, std::string_view key);

// Template fields.
std::optional<StringWithVars> template_arg(const Object& args, std::string_view key);
StringWithVars template_arg_or_empty(const Object& args, std::string_view key);

// Plain text fields (not templates).
std::optional<Text> text_arg(const Object& args, std::string_view key);
Text text_arg_or_empty(const Object& args, std::string_view key);

// Integer fields: an Integer reduced to T by keeping its low bits (65537 read
// as uint16_t is 1, -1 is 65535); any other kind gives nothing.
template <std::integral T>
std::optional<T> int_arg(const Object& args, std::string_view key) {
  if (auto v = arg_value(args, key).as_i64()) return static_cast<T>(static_cast<uint64_t>(*v));
  return std::nullopt;
}
template <std::integral T>
T int_arg_or(const Object& args, std::string_view key, T fallback) {
  return int_arg<T>(args, key).value_or(fallback);
}

// Boolean flags: a Boolean, else nothing.
std::optional<bool> bool_arg(const Object& args, std::string_view key);

// Writes "Bad type for arg <key>" and a line feed to standard output, when it
// takes the line at once (console::write_line).
void report_bad_arg_type(std::string_view key);

// How an enumeration field treats a missing key and an unknown name: with a
// value the field takes it as its default, without one a missing key counts
// as a wrong type (BadFieldType) and an unknown name fails with EnumParse.
template <typename E>
struct EnumArgRule {
  std::optional<E> when_missing;
  std::optional<E> when_unknown;
};

// `parse` maps the exact, case-sensitive variant name to the variant.
template <typename E, typename Parse>
std::expected<E, FieldError> enum_arg(const Object& args, std::string_view key, Parse&& parse,
                                      EnumArgRule<E> rule = {}) {
  const Value* value = args.find(key);
  if (!value && rule.when_missing) return *rule.when_missing;
  const std::optional<std::string_view> name = value ? value->as_str() : std::nullopt;
  if (!name) {
    report_bad_arg_type(key);
    return std::unexpected(FieldError::bad_field_type());
  }
  if (std::optional<E> parsed = parse(*name)) return *parsed;
  if (rule.when_unknown) return *rule.when_unknown;
  return std::unexpected(FieldError::enum_parse());
}

// A list of templates from an Array (a non-String element gives the empty
// template); nothing for any other kind.
std::optional<std::vector<StringWithVars>> template_list_arg(const Object& args, std::string_view key);
// A list of texts from an Array (a non-String element gives the empty text);
// nothing for any other kind.
std::optional<std::vector<Text>> text_list_arg(const Object& args, std::string_view key);

// One pair per element, in order: a two-element Array gives its two elements
// as templates (a non-String element gives the empty template), any other
// element a pair of empty templates.
std::vector<TemplatePair> collect_arg_pairs(std::span<const Value> elements);
// collect_arg_pairs of an Array; nothing for any other kind.
std::optional<std::vector<TemplatePair>> pairs_arg(const Object& args, std::string_view key);

// An ordered map field: an Object, else nothing.
std::optional<Object> object_arg(const Object& args, std::string_view key);

// Compiles a regular expression argument; BadRegex when it does not compile.
std::expected<std::shared_ptr<const re2::RE2>, FieldError> compile_regex(std::string_view pattern);

}  // namespace va
