// Render: expands the templates inside argument records against an item's
// VarScope before a run. Every overload gives a new value of the same type,
// never fails and leaves its input unchanged. Argument records implement
// `render(const Record&, const VarScope&)` field by field with these.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

inline StringWithVars render(const StringWithVars& text, const VarScope& scope) {
  return text.render(scope);
}

// A String is parsed as a template and expanded (a text without placeholders
// keeps its shared text); Object members and Array elements are rendered, keys
// unchanged; every other kind is copied. Nesting is walked without recursion.
Value render_value(const Value& value, const VarScope& scope);
inline Value render(const Value& value, const VarScope& scope) {
  return render_value(value, scope);
}

// Every value rendered with render_value; keys unchanged and still in order.
Object render_object_entries(const Object& object, const VarScope& scope);
inline Object render(const Object& object, const VarScope& scope) {
  return render_object_entries(object, scope);
}

std::vector<StringWithVars> render_vec(const std::vector<StringWithVars>& texts, const VarScope& scope);

using TemplatePair = std::pair<StringWithVars, StringWithVars>;
std::vector<TemplatePair> render_pair_vec(const std::vector<TemplatePair>& pairs, const VarScope& scope);

template <typename T>
std::optional<T> render(const std::optional<T>& value, const VarScope& scope) {
  if (!value) return std::nullopt;
  return render(*value, scope);
}

inline std::vector<StringWithVars> render(const std::vector<StringWithVars>& texts, const VarScope& scope) {
  return render_vec(texts, scope);
}
inline std::vector<TemplatePair> render(const std::vector<TemplatePair>& pairs, const VarScope& scope) {
  return render_pair_vec(pairs, scope);
}

}  // namespace va
