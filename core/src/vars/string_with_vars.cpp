#include "core/src/vars/string_with_vars.hpp"

#include <limits>

#include "core/src/vars/lua_literal.hpp"
#include "core/src/vars/vars.hpp"

namespace va {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Matches the segments of a template one at a time, trying at each position
// the four forms in order and taking the first that matches (an ordered
// choice with greedy repetition, as a parsing-expression grammar does).
class SegmentMatcher {
 public:
  explicit SegmentMatcher(std::string_view text) : s_(text) {}

  // Fills `out` with the segments covering the whole text; false when some
  // "{" has no "}" anywhere after it.
  bool match_all(std::vector<Component>& out, bool& has_variable) {
    std::size_t pos = 0;
    has_variable = false;
    while (pos < s_.size()) {
      Component c;
      std::size_t next = 0;
      if (match_empty_braces(pos, next) || match_placeholder(pos, c, next) || match_braced(pos, next) ||
          match_run(pos, next)) {
        if (c.kind == ComponentKind::Static) {
          c.start = static_cast<uint16_t>(pos);
          c.end = static_cast<uint16_t>(next);
        } else {
          has_variable = true;
        }
        out.push_back(c);
        pos = next;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }

  // "{}"
  bool match_empty_braces(std::size_t pos, std::size_t& next) const {
    if (!at(pos, '{') || !at(pos + 1, '}')) return false;
    next = pos + 2;
    return true;
  }

  // "{" sigil? name ("^" digits)? (":" ("lua" / "none"))? "}"
  bool match_placeholder(std::size_t pos, Component& c, std::size_t& next) const {
    if (!at(pos, '{')) return false;
    std::size_t i = pos + 1;
    const std::size_t key_start = i;
    if (at(i, '$') || at(i, '?') || at(i, '#')) ++i;
    const std::size_t name_start = i;
    while (i < s_.size() && is_name_char(s_[i])) ++i;
    if (i == name_start) return false;
    const std::size_t key_end = i;

    std::optional<uint64_t> level;
    if (at(i, '^') && i + 1 < s_.size() && is_digit(s_[i + 1])) {
      ++i;
      uint64_t n = 0;
      bool overflow = false;
      for (; i < s_.size() && is_digit(s_[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(s_[i] - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) n = n * 10 + d;
      }
      // A layer beyond the 64-bit range reads as 0.
      level = overflow ? 0 : n;
    }

    FormatSpecifier format = FormatSpecifier::None;
    if (at(i, ':')) {
      std::string_view rest = s_.substr(i + 1);
      if (rest.starts_with("lua")) {
        format = FormatSpecifier::Lua;
        i += 4;
      } else if (rest.starts_with("none")) {
        i += 5;
      }
      // Otherwise the optional suffix matches nothing and the "}" test below
      // fails on the ":".
    }
    if (!at(i, '}')) return false;

    c.start = static_cast<uint16_t>(key_start);
    c.end = static_cast<uint16_t>(key_end);
    c.kind = ComponentKind::Variable;
    c.format_specifier = format;
    c.parent_level = level;
    next = i + 1;
    return true;
  }

  // "{" (!"}" any)* "}"
  bool match_braced(std::size_t pos, std::size_t& next) const {
    if (!at(pos, '{')) return false;
    const std::size_t close = s_.find('}', pos + 1);
    if (close == std::string_view::npos) return false;
    next = close + 1;
    return true;
  }

  // ("\{" / !"{" any)+
  bool match_run(std::size_t pos, std::size_t& next) const {
    std::size_t i = pos;
    while (i < s_.size()) {
      if (s_[i] == '\\' && at(i + 1, '{')) {
        i += 2;
      } else if (s_[i] != '{') {
        ++i;
      } else {
        break;
      }
    }
    if (i == pos) return false;
    next = i;
    return true;
  }

  std::string_view s_;
};

void append_display(const Value& value, std::string& out) {
  value.write_display(out);
}

}  // namespace

StringWithVars StringWithVars::plain(Text text) {
  StringWithVars t;
  t.inner_ = std::move(text);
  return t;
}

StringWithVars StringWithVars::parse(Text text) {
  StringWithVars t;
  t.inner_ = std::move(text);
  const std::string_view s = t.inner_.view();
  // Segment offsets are 16-bit: a longer text cannot address its segments
  // and stays plain. No placeholder without a "{" either.
  if (s.size() > max_template_size || s.find('{') == std::string_view::npos) return t;
  std::vector<Component> components;
  bool has_variable = false;
  if (SegmentMatcher(s).match_all(components, has_variable) && has_variable) {
    t.components_ = std::make_shared<const std::vector<Component>>(std::move(components));
  }
  return t;
}

std::optional<StringWithVars> StringWithVars::from_value(const Value& value) {
  if (const Text* text = value.as_text()) return parse(*text);
  return std::nullopt;
}

StringWithVars StringWithVars::from_value_or_empty(const Value& value) {
  if (const Text* text = value.as_text()) return parse(*text);
  return StringWithVars();
}

std::span<const Component> StringWithVars::components() const {
  if (!components_) return {};
  return *components_;
}

StringWithVars StringWithVars::render(const VarScope& scope) const {
  if (!components_) return plain(inner_);
  std::string out;
  out.reserve(inner_.size());
  for (const Component& c : *components_) {
    const std::string_view text = span_text(c);
    if (c.kind == ComponentKind::Static) {
      out += text;
      continue;
    }
    const Value* value = scope.get_at(text, c.parent_level);
    if (c.format_specifier == FormatSpecifier::Lua) {
      if (value) {
        write_lua_literal(*value, out);
      } else {
        out += "nil";
      }
    } else if (value) {
      append_display(*value, out);
    } else {
      // The layer and format suffixes are not restored.
      out += '{';
      out += text;
      out += '}';
    }
  }
  return plain(Text(std::move(out)));
}

}  // namespace va
