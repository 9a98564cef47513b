// Templates: texts with placeholders in braces that name configuration
// variables, such as "http://{net.address}:{http.port}/" or, with the Lua
// format, "local cfg = {cfg:lua}". A template keeps its source text and the
// segments found in it; rendering against a VarScope replaces every
// placeholder by the variable's display text (or its Lua literal) and gives a
// plain template holding the expanded text.
//
// Placeholder syntax: "{" [sigil $ ? #] name ["^" layer] [":lua" | ":none"] "}"
// where name is one or more of A-Z a-z 0-9 . _ and layer is decimal digits
// selecting one position of the item's group list. Anything else in braces is
// literal text; "{}" is literal; a backslash before "{" keeps it literal (the
// backslash stays). A "{" that is never closed makes the whole text plain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/util/display.hpp"
#include "core/src/value/value.hpp"

namespace va {

class VarScope;

enum class ComponentKind : uint8_t { Static, Variable };
enum class FormatSpecifier : uint8_t { None, Lua };

// One segment of a template's text. A Static span is all of its literal text,
// braces included; a Variable span is the key only (sigil and name).
struct Component {
  uint16_t start = 0;
  uint16_t end = 0;
  ComponentKind kind = ComponentKind::Static;
  FormatSpecifier format_specifier = FormatSpecifier::None;
  std::optional<uint64_t> parent_level;

  friend bool operator==(const Component&, const Component&) = default;
};

class StringWithVars {
 public:
  // Offsets are 16-bit; a longer text is always kept plain (never expanded).
  static constexpr std::size_t max_template_size = 65535;

  // The empty plain template.
  StringWithVars() = default;
  static StringWithVars plain(Text text);

  // Never fails: a text without placeholders, or one that does not match the
  // grammar, gives a plain template with the same text.
  static StringWithVars parse(Text text);
  static StringWithVars parse(std::string_view text) { return parse(Text(text)); }
  static StringWithVars parse(const char* text) { return parse(Text(text)); }
  static StringWithVars parse(const std::string& text) { return parse(Text(std::string_view(text))); }

  // A String value gives its text parsed; every other kind gives nothing.
  static std::optional<StringWithVars> from_value(const Value& value);
  // As from_value, with the empty template where that gives nothing.
  static StringWithVars from_value_or_empty(const Value& value);

  // The source text of an unrendered template, the expanded text of a
  // rendered one.
  const Text& inner() const { return inner_; }
  std::string_view view() const { return inner_.view(); }
  std::string display() const { return inner_.str(); }

  bool is_plain() const { return components_ == nullptr; }
  // The segments in text order; empty for a plain template.
  std::span<const Component> components() const;
  std::string_view span_text(const Component& component) const {
    return inner_.view().substr(component.start, component.end - component.start);
  }

  // A plain template of the expanded text. A missing variable leaves "{key}"
  // (or "nil" with the Lua format). Never fails; a plain template shares its
  // text with the result.
  StringWithVars render(const VarScope& scope) const;

 private:
  Text inner_;
  // Shared, so that copying a parsed template copies no segment list.
  std::shared_ptr<const std::vector<Component>> components_;
};

}  // namespace va
