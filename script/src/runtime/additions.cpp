// Additions to the standard libraries: string.split, string.trim and
// table.contains.
#include <string>
#include <string_view>
#include <vector>

#include "core/src/value/utf8.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/modules.hpp"

namespace va::script {

namespace {

void push_pieces(lua_State* L, const std::vector<std::string_view>& pieces) {
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(pieces.size(), 1 << 24)), 0);
  int i = 0;
  for (auto piece : pieces) {
    lua_pushlstring(L, piece.data(), piece.size());
    lua_rawseti(L, -2, ++i);
  }
}

int split_body(Args& a) {
  const std::string text = a.text(1);
  const std::string sep = a.text(2);
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  if (sep.empty()) {
    // Between every two characters, and at both ends.
    pieces.emplace_back();
    std::size_t pos = 0;
    while (pos < rest.size()) {
      std::size_t start = pos;
      utf8_next(rest, pos);
      pieces.push_back(rest.substr(start, pos - start));
    }
    pieces.emplace_back();
  } else {
    for (;;) {
      std::size_t at = rest.find(sep);
      if (at == std::string_view::npos) break;
      pieces.push_back(rest.substr(0, at));
      rest.remove_prefix(at + sep.size());
    }
    pieces.push_back(rest);
  }
  push_pieces(a.state(), pieces);
  return 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int trim_body(Args& a) {
  const std::string text = a.text(1);
  std::string_view view(text);
  // First and last characters that are not white space.
  std::size_t begin = view.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < view.size();) {
    const std::size_t start = pos;
    char32_t c = utf8_next(view, pos);
    if (!is_white_space(c)) {
      if (begin == view.size()) begin = start;
      end = pos;
    }
  }
  std::string_view kept = begin < end ? view.substr(begin, end - begin) : std::string_view();
  lua_pushlstring(a.state(), kept.data(), kept.size());
  return 1;
}

int contains_body(Args& a) {
  a.table(1);
  lua_State* L = a.state();
  lua_settop(L, 2);  // a missing value is nil, which no table value equals
  bool found = false;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    if (lua_rawequal(L, -1, 2)) {
      found = true;
      lua_pop(L, 2);
      break;
    }
    lua_pop(L, 1);
  }
  lua_pushboolean(L, found ? 1 : 0);
  return 1;
}

}  // namespace

void add_standard_additions(ApiBuilder& api) {
  api.standard("string").direct("split", &split_body).direct("trim", &trim_body);
  api.standard("table").direct("contains", &contains_body);
}

}  // namespace va::script
