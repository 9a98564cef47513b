// libFuzzer target for templates: parse and render. The input is the JSON
// object of the item's first configuration group, a NUL byte, and the
// template (without a NUL the whole input is the template and the group is a
// fixed one). A second, fixed group follows in the item's list, so layers 0,
// 1 and beyond all mean something.
//
// Parsing keeps the text, and a parsed template's segments cover it in
// order: each placeholder is "{" key, an optional layer and format, "}".
// Rendering in an empty scope gives back a template whose placeholders carry
// no suffix; rendering in the scope stays within the text plus the longest
// variable text per placeholder, keeps UTF-8 text UTF-8, and renders a
// String value the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "core/src/vars/lua_literal.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"
#include "core/tests/support/fuzz_check.hpp"

namespace {

using va::fuzz::fail;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

constexpr const char* kDefaultGroup =
    R"({"net.address":"127.0.0.1","http.port":8080,"cfg":{"a":[1,2.5,null,true],"b\"":"x\\y"},)"
    R"("s":"it's \"quoted\" {braced}\n","f":1e300,"e":""})";
constexpr const char* kSecondGroup = R"({"net.address":"::1","deep":[[[["x"]]]],"n":-9223372036854775808})";

va::Object group_of(std::string_view json) {
  auto value = va::Value::deserialize_json(json);
  if (value && value->as_object()) return *value->as_object();
  return {};
}

// The longest text one placeholder can give in this scope.
std::size_t longest_expansion(const va::VarStore& store, std::span<const int64_t> groups) {
  std::size_t longest = std::string_view("nil").size();
  for (int64_t id : groups) {
    const va::VarGroup* group = store.group(id);
    if (group == nullptr) continue;
    for (const auto& [name, value] : *group) {
      longest =
          std::max({longest, value.display().size(), va::to_lua_literal(value).size(), name.size() + 2});
    }
  }
  return longest;
}

// Checks that the segments cover `s` in order; whether every placeholder is
// bare (no layer, no format).
bool check_segments(const va::StringWithVars& t, std::string_view s) {
  bool bare = true;
  bool variable = false;
  std::size_t pos = 0;
  for (const va::Component& c : t.components()) {
    if (c.start > c.end || c.end > s.size()) fail("a segment outside the text", s);
    if (c.kind == va::ComponentKind::Static) {
      if (c.start != pos || c.end == c.start) fail("static segments do not follow each other", s);
      pos = c.end;
      continue;
    }
    variable = true;
    if (pos >= s.size() || s[pos] != '{' || c.start != pos + 1) fail("a placeholder without its brace", s);
    std::string_view key = t.span_text(c);
    if (!key.empty() && (key[0] == '$' || key[0] == '?' || key[0] == '#')) key.remove_prefix(1);
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_name_char))
      fail("a key that is not a name", s);
    std::size_t i = c.end;
    const bool layered = i < s.size() && s[i] == '^';
    if (layered) {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (layered != c.parent_level.has_value()) fail("a layer read otherwise", s);
    std::string_view rest = s.substr(i);
    const bool lua = rest.starts_with(":lua}");
    if (lua != (c.format_specifier == va::FormatSpecifier::Lua)) fail("a format read otherwise", s);
    if (lua) {
      i += 4;
    } else if (rest.starts_with(":none}")) {
      i += 5;
    }
    if (i >= s.size() || s[i] != '}') fail("a placeholder without its closing brace", s);
    bare = bare && i == c.end;
    pos = i + 1;
  }
  if (pos != s.size()) fail("the segments do not reach the end of the text", s);
  if (!variable) fail("a template without placeholders is not plain", s);
  return bare;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view source = input;
  va::Object first;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    first = group_of(input.substr(0, nul));
    source = input.substr(nul + 1);
  } else {
    first = group_of(kDefaultGroup);
  }
  va::VarStore store;
  store.add_group(1, first);
  store.add_group(2, group_of(kSecondGroup));
  const int64_t groups[] = {1, 2};

  const auto t = va::StringWithVars::parse(source);
  if (t.view() != source) fail("parsing changed the text", source);
  const bool may_expand =
      source.size() <= va::StringWithVars::max_template_size && source.find('{') != std::string_view::npos;
  if (!may_expand && !t.is_plain()) fail("a text that cannot hold a placeholder is not plain", source);
  const bool bare = t.is_plain() || check_segments(t, source);

  const va::VarStore empty_store;
  const auto unknown = t.render(va::VarScope(empty_store, {}));
  if (!unknown.is_plain()) fail("a rendered template is not plain", source);
  if (bare && unknown.view() != source) fail("rendering without variables changed bare placeholders", source);

  const va::VarScope scope(store, groups);
  const auto rendered = t.render(scope);
  if (!rendered.is_plain()) fail("a rendered template is not plain", source);
  const std::size_t bound = source.size() + t.components().size() * longest_expansion(store, groups);
  if (rendered.view().size() > bound) fail("the rendered text is longer than its parts", source);
  if (va::is_valid_utf8(source) && !va::is_valid_utf8(rendered.view()))
    fail("a UTF-8 template renders to something else", source);
  const va::Value value = va::render_value(va::Value::from_string(source), scope);
  if (value.as_str() != rendered.view()) fail("a String value renders otherwise than its template", source);
  return 0;
}
